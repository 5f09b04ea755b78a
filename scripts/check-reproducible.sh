#!/usr/bin/env bash
# check-reproducible.sh [REV]: builds the shared libraries we ship (the two
# deliverables, the platform stand-ins and the GStreamer elements) of REV
# (default HEAD) from two copies of the tree in differently named folders,
# and compares them byte for byte. They are built as they are installed (no
# search path to rewrite), so the built files are the installed ones. Exits
# non-zero when any differs. Slow (two builds), so not part of `make test`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
wanted="kavo-vnx vnx-streamer-bundle logsink vnxvideo gstvnx gstvnxshm"
sums=()
for side in a/first-copy b/second/one-level-deeper; do
  src=$tmp/$side/src
  build=$tmp/$side/build-$RANDOM
  mkdir -p "$src"
  git -C "$root" archive "$rev" | tar -x -C "$src"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  known=$(cmake --build "$build" --target help | awk '{print $2}')
  targets=()
  for t in $wanted; do grep -qx "$t" <<<"$known" && targets+=("$t"); done
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null
  (cd "$build/lib" && find . -type f -name '*.so*' | sort | xargs sha256sum) >"$tmp/$side.sums"
  sums+=("$tmp/$side.sums")
done
cat "${sums[0]}"
if diff "${sums[0]}" "${sums[1]}"; then
  echo "reproducible: $(wc -l <"${sums[0]}") libraries identical in both folders"
else
  echo "NOT reproducible: the libraries above differ"
  exit 1
fi
