#!/usr/bin/env bash
# gst-inspect-1.0 finds both elements in the build tree through
# GST_PLUGIN_PATH, with their pads, properties and documentation.
#   elements_listed_test.sh GST_INSPECT PLUGIN_DIR
set -euo pipefail
inspect=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GST_PLUGIN_PATH=$dir GST_REGISTRY=$tmp/registry.bin
fail=0
expect() {  # expect ELEMENT TEXT...
  local element=$1 out
  shift
  out=$("$inspect" "$element" 2>&1) || { echo "gst-inspect-1.0 $element failed:"; echo "$out"; fail=1; return; }
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "gst-inspect-1.0 $element: no <$text>"
      fail=1
    fi
  done
}
expect vnxsink "Sink/Video" "SINK template: 'sink'" "format: { (string)I420, (string)NV12 }" \
  "bundle" "endpoint" "max-size-mb" "max-dropped" "stats" "dropped" "Name under which the stream is published"
expect vnxsrc "Source/Video" "SRC template: 'src'" "endpoint" "follow" "num-buffers" "do-timestamp" \
  "Seconds to wait for a new writer"
exit $fail
