#!/usr/bin/env bash
# check-reproducible.sh [REV]: builds the shipped libraries of REV (default
# HEAD) from two checkouts in differently named folders, installs them, and
# compares the installed files byte for byte. Exits non-zero when any differs.
# Slow (two builds of the libraries), so not part of `make test`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
targets="kavo-vnx vnx-streamer-bundle logsink vnxvideo"
for side in a/first-checkout b/second/one-level-deeper; do
  src=$tmp/$side/src
  mkdir -p "$(dirname "$src")"
  mkdir -p "$src"
  git -C "$root" archive "$rev" | tar -x -C "$src"
  cmake -S "$src" -B "$tmp/$side/build-$RANDOM" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  build=$(echo "$tmp/$side"/build-*)
  # shellcheck disable=SC2086
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target $targets >/dev/null
  for component in kavo-vnx mediastreamer-bundle platform; do
    cmake --install "$build" --prefix "$tmp/$side/prefix" --component "$component" >/dev/null
  done
  (cd "$tmp/$side/prefix" && find . -type f | sort | xargs sha256sum) >"$tmp/$side.sums"
done
cat "$tmp/a/first-checkout.sums"
if diff "$tmp/a/first-checkout.sums" "$tmp/b/second/one-level-deeper.sums"; then
  echo "reproducible: the installed files of both folders are identical"
else
  echo "NOT reproducible: the files above differ"
  exit 1
fi
