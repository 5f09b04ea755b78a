# Sourced by the live acts of make demo (demo-stream.sh, demo-gst.sh): their
# command line, the files they need, and the folder they leave their logs
# and pictures in.

# demo_start NAME [BUILD_DIR] [SECONDS]: sets build (the tree's absolute
# path), seconds (4 unless given) and out (the demo folder, which the act
# makes once it has what it needs), and names the act in its messages.
demo_start() {
  demo_name=$1
  build=$(cd "${2:-build}" && pwd)
  seconds=${3:-4}
  out=$build/demo
}

# demo_missing WHAT: ends the act, saying what it lacks.
demo_missing() {
  echo "$demo_name: $1 is missing (build the tree first)" >&2
  exit 1
}

# demo_need FILE...: ends the act at the first file that is not there.
demo_need() {
  local f
  for f in "$@"; do
    [ -e "$f" ] || demo_missing "$f"
  done
}
