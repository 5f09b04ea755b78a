#!/usr/bin/env bash
# default_bundle_test.sh HOST BUNDLE BINDIR LIBDIR INSTALLED: where the host
# takes its bundle from when no --bundle names one. The host of the build
# tree takes the tree's bundle; a copy of it laid out as an installed prefix
# (BINDIR, LIBDIR/tarn/mediastreamer/) takes the bundle of that prefix; a
# copy with no bundle anywhere fails with one line naming every place it
# looked, INSTALLED (the configured install path) last; --bundle overrides
# the default.
set -euo pipefail
host=$1 bundle=$(realpath "$2") bindir=$3 libdir=$4 installed=$5
name=$(basename "$bundle")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f /dev/shm/vnxvideo.defbundle-$$-*' EXIT

prefix=$tmp/prefix
mkdir -p "$prefix/$bindir" "$prefix/$libdir/tarn/mediastreamer"
cp "$host" "$prefix/$bindir/"
cp "$bundle" "$prefix/$libdir/tarn/mediastreamer/"
lone=$tmp/lone
mkdir -p "$lone/$bindir"
cp "$host" "$lone/$bindir/"
to_plugins=$(realpath -m --relative-to="/$bindir" "/$libdir/tarn/mediastreamer")

fails=0 n=0
# name | expected status | the one line expected on stdout (status 0) or stderr (else) | program | arguments
while IFS='|' read -r what status line program args; do
  n=$((n + 1))
  if [[ $line == *"$installed"* ]] && [ -e "$installed" ]; then
    echo "skip $what: $installed exists on this machine"
    continue
  fi
  endpoint="defbundle-$$-$n"
  set +e
  eval "\"$program\" $args --conf '{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}' --width 64 --height 48 --frames 3" \
    >"$tmp/out" 2>"$tmp/err"
  rc=$?
  set -e
  if [ "$status" = 0 ]; then
    got=$(grep -c -xF "$line" "$tmp/out" || true)
    other=$(cat "$tmp/err")
  else
    got=$(grep -c -xF "$line" "$tmp/err" || true)
    other=$(grep -vxF "$line" "$tmp/err" || true)$(cat "$tmp/out")
  fi
  if [ "$rc" = "$status" ] && [ "$got" = 1 ] && { [ "$status" = 0 ] || [ -z "$other" ]; }; then
    echo "ok   $what"
  else
    echo "FAIL $what: status $rc (expected $status), expected the line <$line>; stdout:"
    cat "$tmp/out"; echo "stderr:"; cat "$tmp/err"
    fails=$((fails + 1))
  fi
done <<TABLE
the build tree's host takes the tree's bundle|0|bundle $bundle|$host|
an installed copy takes its prefix's bundle|0|bundle $prefix/$libdir/tarn/mediastreamer/$name|$prefix/$bindir/mediastreamer-host|
a copy with no bundle names the places it looked|1|mediastreamer-host: no bundle at the default places (tried $lone/$bindir/$to_plugins/$name, $lone/$bindir/../lib/$name, $installed); name one with --bundle|$lone/$bindir/mediastreamer-host|
--bundle overrides the default|0|bundle $bundle|$lone/$bindir/mediastreamer-host|--bundle '$bundle'
--bundle overrides a default that exists|1|mediastreamer-host: dlopen: $tmp/none.so: cannot open shared object file: No such file or directory|$prefix/$bindir/mediastreamer-host|--bundle '$tmp/none.so'
TABLE

[ "$fails" = 0 ] && echo "default bundle test passed" || { echo "$fails failed"; exit 1; }
