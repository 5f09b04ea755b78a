#!/usr/bin/env bash
# make demo, GStreamer act: the live stream once more, as GStreamer users run
# it. One gst-launch-1.0 publishes test video through vnxsink (which hosts a
# unit of libvnx-streamer-bundle.so); another, a separate process, reads the
# endpoint with vnxsrc and saves a published frame as a PNG.
#   demo-gst.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
. "$(dirname "$0")/demo-lib.sh"
demo_start demo-gst "$@"
plugins=$build/lib/gstreamer-1.0
peek=$build/bin/vnx-shm-peek
demo_need "$plugins/libgstvnx.so" "$plugins/libgstvnxshm.so" "$build/lib/libvnx-streamer-bundle.so" "$peek"
launch=$(command -v gst-launch-1.0) || demo_missing gst-launch-1.0

mkdir -p "$out"
endpoint="demo-gst-$$"
picture=$out/stream-gst.png
rm -f "$picture"
# The build tree's elements, with a registry of the demo's own. The bundle
# carries no search path of its own, and gst-launch-1.0 none into this tree:
# the stand-ins it needs are found through LD_LIBRARY_PATH, as a deployment
# finds them in the system's folders.
export GST_PLUGIN_PATH=$plugins GST_REGISTRY=$out/gst-registry.bin
export LD_LIBRARY_PATH=$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
frames=$((seconds * 30))
caps="video/x-raw,format=I420,width=320,height=240,framerate=30/1"

echo "== Live video through GStreamer: videotestsrc ! vnxsink -> shared memory -> vnxsrc ! pngenc"
echo "   endpoint <$endpoint>, I420 320x240 at 30 fps for $seconds s"
echo

"$launch" -q videotestsrc is-live=true num-buffers=$frames ! "$caps" ! vnxsink endpoint="$endpoint" \
  >"$out/gst-sink.log" 2>&1 &
sink_pid=$!

# The reader starts once the endpoint is live and its format announced.
for _ in $(seq 100); do
  if "$peek" --list | grep -q "^$endpoint .* live .*I420 320x240"; then break; fi
  sleep 0.1
done
status=0
"$launch" vnxsrc endpoint="$endpoint" num-buffers=15 ! videoconvert ! pngenc snapshot=false ! \
  multifilesink location="$out/stream-gst-%02d.png" >"$out/gst-src.log" 2>&1 || status=$?
sed 's/^/[vnxsrc] /' "$out/gst-src.log"
wait "$sink_pid" || status=$?
sed 's/^/[vnxsink] /' "$out/gst-sink.log"
# The last frame read is the one kept.
last=$(ls "$out"/stream-gst-*.png 2>/dev/null | sort | tail -n 1 || true)
if [ -n "$last" ]; then
  mv "$last" "$picture"
  rm -f "$out"/stream-gst-*.png
fi
echo
if [ "$status" -ne 0 ] || [ ! -s "$picture" ]; then
  echo "GStreamer act FAILED (status $status; logs $out/gst-sink.log, $out/gst-src.log)"
  exit 1
fi
echo "a published frame read by vnxsrc, saved as: $picture"
