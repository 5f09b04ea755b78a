#!/usr/bin/env bash
# host_peek_test.sh HOST PEEK BUNDLE: the host streams a white test picture
# through the bundle while vnx-shm-peek, another process, reads it from shared
# memory and saves the newest frame. Every pixel of that frame must be white
# (gray frames: luma 235 in a PGM; YUV frames: RGB 255,255,255 in a PPM, so
# the chroma planes count too), at packed widths and at widths GStreamer pads
# (which the host repacks). Then: PNG pictures read back by file(1) and
# GStreamer's pngdec; the host's exit status; a writer killed with SIGKILL,
# seen as dead, followed by a new writer with --follow; --list and
# --remove-stale with a live and a dead writer.
set -euo pipefail
host=$1 peek=$2 bundle=$3
work=$(mktemp -d)
# Hosts and readers still running when a check fails end with the script,
# and so do the segments of this run's endpoints (a killed host leaves its
# own behind).
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -f /dev/shm/vnxvideo.hostpeek-$$-*; rm -rf "$work"' EXIT

fail=0
#       format width height  magic bytes-per-pixel white
while read -r format width height magic bpp white; do
  endpoint="hostpeek-$$-$format-$width"
  picture="$work/$endpoint.$([ "$magic" = P5 ] && echo pgm || echo ppm)"
  "$peek" --quiet --frames 5 --wait 20 --seconds 30 --save "$picture" "$endpoint" >"$work/peek.out" 2>&1 &
  peek_pid=$!
  if ! "$host" --bundle "$bundle" --conf "{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}" \
       --format "$format" --width "$width" --height "$height" --pattern white --frames 30 >"$work/host.out" 2>&1; then
    echo "FAIL $format ${width}x$height: host failed"; cat "$work/host.out"; fail=1
  fi
  if ! wait "$peek_pid"; then
    echo "FAIL $format ${width}x$height: peek read nothing"; cat "$work/peek.out"; fail=1; continue
  fi
  printf -v header '%s\n%d %d\n255\n' "$magic" "$width" "$height"
  size=$(( ${#header} + width * height * bpp ))
  actual_size=$(stat -c %s "$picture")
  values=$(tail -c +$(( ${#header} + 1 )) "$picture" | od -An -tu1 -v | tr -s ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ')
  if ! cmp -s -n ${#header} <(printf '%s' "$header") "$picture" || [ "$actual_size" != "$size" ] || [ "$values" != "$white " ]; then
    echo "FAIL $format ${width}x$height: $(head -c 2 "$picture") of $actual_size bytes (expected $magic of $size), values: $values"
    fail=1
  else
    echo "ok   $format ${width}x$height: $(grep 'frames handed' "$work/host.out")"
  fi
done <<'TABLE'
GRAY8 64 48 P5 1 235
GRAY8 66 48 P5 1 235
I420  64 48 P6 3 255
I420  68 48 P6 3 255
NV12  64 48 P6 3 255
NV12  66 48 P6 3 255
TABLE

# --save x.png: a PNG that file(1) and GStreamer's pngdec read, every pixel
# white (gray frames stay gray: 235).
#     format what file(1) says  decoded as  white
while read -r format kind decoded white; do
  endpoint="hostpeek-$$-png-$format"
  picture="$work/$endpoint.png"
  "$peek" --quiet --frames 5 --wait 20 --seconds 30 --save "$picture" "$endpoint" >"$work/peek.out" 2>&1 &
  peek_pid=$!
  "$host" --bundle "$bundle" --conf "{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}" \
    --format "$format" --width 64 --height 48 --pattern white --frames 30 >"$work/host.out" 2>&1 || true
  wait "$peek_pid" || { echo "FAIL png $format: peek"; cat "$work/peek.out"; fail=1; continue; }
  if ! file "$picture" | grep -qF "PNG image data, 64 x 48, 8-bit${kind//_/ }"; then
    echo "FAIL png $format: $(file "$picture")"; fail=1; continue
  fi
  if gst-inspect-1.0 pngdec >/dev/null 2>&1; then
    gst-launch-1.0 -q filesrc location="$picture" ! pngdec ! videoconvert ! "video/x-raw,format=$decoded" \
      ! filesink location="$work/decoded.raw" >/dev/null 2>&1 || true
    values=$(od -An -tu1 -v "$work/decoded.raw" 2>/dev/null | tr -s ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ')
    size=$(stat -c %s "$work/decoded.raw" 2>/dev/null || echo 0)
    bpp=$([ "$decoded" = GRAY8 ] && echo 1 || echo 3)
    if [ "$values" != "$white " ] || [ "$size" != $((64 * 48 * bpp)) ]; then
      echo "FAIL png $format: pngdec gave $size bytes, values <$values>"; fail=1; continue
    fi
  fi
  echo "ok   png $format: $(file -b "$picture")"
done <<'TABLE'
GRAY8 _grayscale GRAY8 235
I420  /color_RGB RGB 255
NV12  /color_RGB RGB 255
TABLE
# Any other picture name is refused before anything is read.
set +e
"$peek" --save "$work/x.jpg" --wait 0 nowhere >"$work/peek.out" 2>&1
status=$?
set -e
if [ "$status" != 1 ] || ! grep -qF "cannot tell the picture format of $work/x.jpg: name it .png, .pgm or .ppm" "$work/peek.out"; then
  echo "FAIL --save x.jpg: status $status"; cat "$work/peek.out"; fail=1
else
  echo "ok   --save x.jpg refused"
fi

# The host's refusals: each ends the run with its status and says why.
#   status | expected message | arguments
while IFS='|' read -r expected_status expected args; do
  set +e
  eval "\"\$host\" $args" >"$work/host.out" 2>&1
  status=$?
  set -e
  if [ "$status" != "$expected_status" ]; then
    echo "FAIL host $args: status $status (expected $expected_status)"; cat "$work/host.out"; fail=1
  elif ! grep -qF "$expected" "$work/host.out"; then
    echo "FAIL host $args: no <$expected> in:"; cat "$work/host.out"; fail=1
  else
    echo "ok   host refuses: $expected"
  fi
done <<'TABLE'
1|dlopen: /nonexistent/bundle.so|--bundle /nonexistent/bundle.so
1|MediaStreamerCreateUnit refused|--bundle "$bundle" --conf '{"endpoint": ""}'
1|I420 needs an even width and height|--bundle "$bundle" --format I420 --width 63 --height 48
1|bad value <YUY2> for --format|--bundle "$bundle" --format YUY2
2|the unit refused 12 of the 12 frames handed to it|--bundle "$bundle" --conf "{\"endpoint\": \"hostpeek-$$-rgb\", \"max-size-mb\": 2}" --format RGB --frames 12
2|frames handed to it (see the log)|--bundle "$bundle" --conf "{\"endpoint\": \"hostpeek-$$-small\", \"max-size-mb\": 4}" --width 1920 --height 1080 --frames 8
TABLE

# A dead writer is never shown as live. Host A streams black until it is
# killed with SIGKILL; its segment stays behind.
endpoint="hostpeek-$$-dead"
"$host" --bundle "$bundle" --conf "{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}" --pattern black \
  --width 64 --height 48 --seconds 60 >"$work/hosta.out" 2>&1 &
host_a=$!
"$peek" --quiet --frames 3 --wait 20 "$endpoint" >/dev/null 2>&1 || { echo "FAIL host A never streamed"; fail=1; }
# A reader that stays attached, and may follow a new writer for 20 s.
"$peek" --quiet --follow 20 --seconds 60 --save "$work/follow.ppm" "$endpoint" >"$work/follow.out" 2>"$work/follow.err" &
follower=$!
sleep 0.5
kill -KILL "$host_a"; wait "$host_a" 2>/dev/null || true
# Without --follow: status 4 and one line naming the endpoint and the pid,
# nothing else (no frame, no summary).
set +e
"$peek" --frames 5 --wait 5 "$endpoint" >"$work/dead.out" 2>"$work/dead.err"
status=$?
set -e
expected="vnx-shm-peek: the writer of endpoint <$endpoint> (pid $host_a) died"
if [ "$status" != 4 ] || [ -s "$work/dead.out" ] || [ "$(cat "$work/dead.err")" != "$expected" ]; then
  echo "FAIL dead writer: status $status, out: $(cat "$work/dead.out"), err: $(cat "$work/dead.err")"; fail=1
else
  echo "ok   dead writer: status 4, one line: $expected"
fi
# Host B takes the endpoint over and streams white, then closes it cleanly:
# the attached reader follows it, ends with the end of its stream, and its
# newest frame is B's.
"$host" --bundle "$bundle" --conf "{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}" --pattern white \
  --width 64 --height 48 --frames 60 >"$work/hostb.out" 2>&1 &
host_b=$!
wait "$host_b" || { echo "FAIL host B"; cat "$work/hostb.out"; fail=1; }
set +e
wait "$follower"
status=$?
set -e
values=$(tail -c $((64 * 48 * 3)) "$work/follow.ppm" 2>/dev/null | od -An -tu1 -v | tr -s ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ')
if [ "$status" != 0 ] || ! grep -qF "the writer of <$endpoint> (pid $host_a) died; following the new writer (pid $host_b)" "$work/follow.out" \
   || ! grep -qF "stopped: writer closed the endpoint" "$work/follow.out" || [ "$values" != "255 " ]; then
  echo "FAIL --follow: status $status, values <$values>"; cat "$work/follow.out" "$work/follow.err"; fail=1
else
  echo "ok   --follow: the reader followed pid $host_b and ended with its clean close"
fi
# --follow with nobody taking over: status 4 after the grace period.
"$host" --bundle "$bundle" --conf "{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}" \
  --width 64 --height 48 --seconds 60 >"$work/hostc.out" 2>&1 &
host_c=$!
"$peek" --quiet --frames 3 --wait 20 "$endpoint" >/dev/null 2>&1 || { echo "FAIL host C never streamed"; fail=1; }
kill -KILL "$host_c"; wait "$host_c" 2>/dev/null || true
set +e
"$peek" --quiet --follow 0.5 --wait 5 "$endpoint" >"$work/grace.out" 2>"$work/grace.err"
status=$?
set -e
if [ "$status" != 4 ] || ! grep -qF "(pid $host_c) died (no new writer within 0.5 s)" "$work/grace.err"; then
  echo "FAIL --follow without a successor: status $status"; cat "$work/grace.out" "$work/grace.err"; fail=1
else
  echo "ok   --follow without a successor: status 4 after the grace period"
fi

# Leftovers: host C's segment stays behind after its SIGKILL. Next to a live
# host D, --list tells them apart and --remove-stale removes the dead one
# only (named here, so that a test running beside this one keeps its own).
live="hostpeek-$$-live"
"$host" --bundle "$bundle" --conf "{\"endpoint\": \"$live\", \"max-size-mb\": 2}" --format NV12 \
  --width 64 --height 48 --seconds 60 >"$work/hostd.out" 2>&1 &
host_d=$!
"$peek" --quiet --frames 3 --wait 20 "$live" >/dev/null 2>&1 || { echo "FAIL host D never streamed"; fail=1; }
"$peek" --list >"$work/list.out"
if ! grep -qE "^$endpoint +$host_c  dead +I420 64x48 +2 MB$" "$work/list.out" \
   || ! grep -qE "^$live +$host_d  live +NV12 64x48 +2 MB$" "$work/list.out"; then
  echo "FAIL --list:"; cat "$work/list.out"; fail=1
else
  echo "ok   --list: live and dead told apart, with pid, format and size"
fi
"$peek" --remove-stale "$live" "$endpoint" >"$work/remove.out"
if ! grep -qxF "kept <$live>: live" "$work/remove.out" || ! grep -qxF "removed <$endpoint>: its writer is dead" "$work/remove.out" \
   || [ -e "/dev/shm/vnxvideo.$endpoint" ] || [ ! -e "/dev/shm/vnxvideo.$live" ] \
   || ! "$peek" --quiet --frames 3 --wait 5 "$live" >/dev/null 2>&1; then
  echo "FAIL --remove-stale:"; cat "$work/remove.out"; fail=1
else
  echo "ok   --remove-stale: the dead writer's segment removed, the live one untouched and still streaming"
fi
kill -TERM "$host_d"; wait "$host_d" 2>/dev/null || true

# Every frame counted by the unit: status 0, and both counts said.
if ! "$host" --bundle "$bundle" --conf "{\"endpoint\": \"hostpeek-$$-count\", \"max-size-mb\": 2}" --frames 12 \
     >"$work/host.out" 2>&1; then
  echo "FAIL host counting: status $?"; cat "$work/host.out"; fail=1
elif ! grep -qF "frames handed to the unit: 12 (repacked: 0, failed in the unit: 0); frames the unit counted: 12" "$work/host.out"; then
  echo "FAIL host counting:"; cat "$work/host.out"; fail=1
else
  echo "ok   host counts what it handed and what the unit counted"
fi
exit $fail
