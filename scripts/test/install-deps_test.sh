#!/usr/bin/env bash
# install-deps_test.sh: scripts/install-deps.sh against stand-in dpkg-query,
# id, sudo and apt-get, on a PATH that holds nothing else (plus the few tools
# the script itself calls). Each row of the table sets the machine up and
# states what the script must do.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/install-deps.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bin=$tmp/bin
mkdir -p "$bin"
for tool in grep cat; do ln -s "$(command -v $tool)" "$bin/$tool"; done
# dpkg-query answers "installed" for every package not listed in $tmp/missing.
cat >"$bin/dpkg-query" <<EOF
#!$(command -v bash)
p=\${!#}
echo "dpkg-query \$p" >>"$tmp/calls"
if grep -qx "\$p" "$tmp/missing"; then exit 1; fi
printf 'install ok installed'
EOF
cat >"$bin/id" <<EOF
#!$(command -v bash)
cat "$tmp/uid"
EOF
cat >"$bin/apt-get" <<EOF
#!$(command -v bash)
echo "apt-get \$*" >>"$tmp/calls"
EOF
# sudo works without a password when $tmp/sudo-ok exists.
cat >"$bin/sudo.stub" <<EOF
#!$(command -v bash)
echo "sudo \$*" >>"$tmp/calls"
[ -e "$tmp/sudo-ok" ] || exit 1
[ "\$1" = -n ] && shift
"\$@"
EOF
# Only the stubs: chmod would follow the links to the system's own tools,
# which a user other than root may not change.
chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get" "$bin/sudo.stub"

runs=0 fails=0
# run NAME UID SUDO(none|refuses|works) MISSING ENV ARGS -- EXPECTED_RC STDERR_REGEX CALLS_REGEX
# CALLS_REGEX is matched against the calls, joined by "|" (empty: no call at all).
run() {
  local name=$1 uid=$2 sudo=$3 missing=$4 env=$5 args=$6 rc_want=$7 err_want=$8 calls_want=$9
  rm -f "$tmp/calls" "$tmp/sudo-ok" "$bin/sudo"
  : >"$tmp/calls"
  echo "$uid" >"$tmp/uid"
  tr ' ' '\n' <<<"$missing" >"$tmp/missing"
  case $sudo in
    works) ln -s sudo.stub "$bin/sudo"; touch "$tmp/sudo-ok" ;;
    refuses) ln -s sudo.stub "$bin/sudo" ;;
  esac
  local rc=0
  # shellcheck disable=SC2086
  env -i PATH="$bin" $env "$(command -v bash)" "$script" $args >"$tmp/out" 2>"$tmp/err" || rc=$?
  local calls err lines
  calls=$(paste -sd'|' "$tmp/calls")
  err=$(cat "$tmp/err")
  lines=$(grep -c '' "$tmp/err" || true)
  local ok=1
  runs=$((runs + 1))
  [ "$rc" = "$rc_want" ] || ok=0
  if [ -z "$err_want" ]; then [ -z "$err" ] || ok=0; else
    [ "$lines" = 1 ] && [[ $err =~ $err_want ]] || ok=0; fi
  if [ -z "$calls_want" ]; then [ -z "$calls" ] || ok=0; else [[ $calls =~ $calls_want ]] || ok=0; fi
  if [ $ok = 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: rc=$rc (want $rc_want)"; echo "  stderr: $err"; echo "  calls: $calls"
    fails=$((fails + 1))
  fi
}

# Calls that are package queries and nothing else.
queries_only='^(dpkg-query [^|]*\|?)+$'
# Packages that only the fuzz and bench jobs ask for.
job_extras="clang-14 libclang-rt-14-dev libbenchmark-dev"

run "all present: nothing to do" \
    1000 none "" "" "" 0 "" "$queries_only"
run "skip variable: not even a query" \
    1000 none "cmake libjsoncpp-dev" "TARN_SKIP_DEPS=1" "" 0 "" ""
run "no root, no sudo: one line naming the packages and the command" \
    1000 none "cmake libjsoncpp-dev" "" "" 1 \
    "^install-deps: missing packages: cmake libjsoncpp-dev; .*'apt-get install cmake libjsoncpp-dev'.*TARN_SKIP_DEPS=1" \
    "$queries_only"
run "sudo that asks for a password counts as none" \
    1000 refuses "cmake" "" "" 1 "^install-deps: missing packages: cmake; " "sudo -n true$"
run "sudo without a password installs" \
    1000 works "cmake" "" "" 0 "" "\|sudo apt-get update -qq\|apt-get update -qq\|sudo apt-get install -y -qq --no-install-recommends cmake\|apt-get install -y -qq --no-install-recommends cmake$"
run "root installs directly" \
    0 none "libcjson-dev cmake" "" "" 0 "" "\|apt-get update -qq\|apt-get install -y -qq --no-install-recommends cmake libcjson-dev$"
run "the test set-up does not ask for clang or Google Benchmark" \
    1000 none "$job_extras" "" "build" 0 "" "$queries_only"
run "fuzz asks for clang and its runtime" \
    1000 none "$job_extras" "" "fuzz" 1 \
    "^install-deps: missing packages: clang-14 libclang-rt-14-dev; " "dpkg-query cmake"
run "bench asks for Google Benchmark" \
    1000 none "$job_extras" "" "bench" 1 \
    "^install-deps: missing packages: libbenchmark-dev; " "dpkg-query cmake"
run "an unknown job is refused" \
    0 none "" "" "tests" 2 "^usage: " ""

echo "$((runs - fails)) passed, $fails failed"
[ $fails = 0 ]
