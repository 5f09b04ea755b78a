#!/usr/bin/env bash
# make demo: the two jobs of the project on embedded defaults.
#   1. recorded video: a simulated VMS on loopback, several intervals
#      downloaded in parallel through the Python binding of libkavo-vnx.so;
#   2. live video: a media-streamer host publishing test frames through
#      libvnx-streamer-bundle.so while another process reads them from
#      shared memory;
#   3. the same live stream through GStreamer: vnxsink in one gst-launch-1.0,
#      vnxsrc in another, which saves a published frame as a PNG.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for act in demo-download.sh demo-stream.sh demo-gst.sh; do
  "$here/$act" "$build"
  echo
done
