#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION LIBDIR: what an integrator does
# with an installed tree.
#   1. install every component into a temporary prefix; build a C99 program
#      through `pkg-config --cflags --libs kavo-vnx` and run it;
#   2. build the same program as a CMake project with find_package(kavo-vnx)
#      and Tarn::kavo-vnx, and run it;
#   3. install only the plug-in with its SDK and the platform stand-ins into a
#      second prefix; build a host against that SDK alone; the host dlopens
#      the installed plug-in, feeds a unit frames and catches its exception
#      by type;
#   4. check the SONAME and the .so link, that no installed file has a search
#      path into the build or source tree (and the libraries none at all),
#      and that the plug-in needs every library it names;
#   5. run the installed mediastreamer-host without --bundle: it finds the
#      installed plug-in from its own folder and streams a few frames.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
version=$3
libdir=$4
here=$(cd "$(dirname "$0")" && pwd)/install
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok   $*"; }

# Only what the system and the prefix give: nothing of the build tree.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

full=$tmp/full
cmake --install "$build" --prefix "$full" >"$tmp/install.log"
lib=$full/$libdir

# 1. pkg-config and a C99 program.
export PKG_CONFIG_PATH=$lib/pkgconfig
pc_version=$(pkg-config --modversion kavo-vnx)
[ "$pc_version" = "$version" ] && ok "kavo-vnx.pc version $pc_version" || fail "kavo-vnx.pc version $pc_version, project $version"
# The prefix stands for the system's folders: the linker and the loader find
# the logging library that libkavo-vnx.so needs there.
# shellcheck disable=SC2046
if LD_LIBRARY_PATH=$lib cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/consumer-pc" "$here/consumer.c" \
      $(pkg-config --cflags --libs kavo-vnx); then
  if out=$(LD_LIBRARY_PATH=$lib "$tmp/consumer-pc" "$pc_version" 2>&1); then
    ok "pkg-config consumer: $out"
  else
    fail "pkg-config consumer run: $out"
  fi
else
  fail "pkg-config consumer does not build"
fi
unset PKG_CONFIG_PATH

# 2. The CMake package.
mkdir -p "$tmp/cmake-consumer"
cp "$here/consumer.c" "$tmp/cmake-consumer/"
cp "$here/consumer-cmake.txt" "$tmp/cmake-consumer/CMakeLists.txt"
if cmake -S "$tmp/cmake-consumer" -B "$tmp/cmake-consumer/b" -DCMAKE_PREFIX_PATH="$full" >"$tmp/cc.log" 2>&1 &&
   cmake --build "$tmp/cmake-consumer/b" >>"$tmp/cc.log" 2>&1; then
  pkg_version=$(cat "$tmp/cmake-consumer/b/package-version.txt")
  if out=$(LD_LIBRARY_PATH=$lib "$tmp/cmake-consumer/b/consumer" "$pkg_version" 2>&1); then
    ok "find_package(kavo-vnx) $pkg_version consumer: $out"
  else
    fail "CMake consumer run: $out"
  fi
else
  fail "CMake consumer does not build:"; cat "$tmp/cc.log"
fi

# 3. The host SDK alone, and the plug-in loaded from where it is installed.
sdk=$tmp/sdk
for component in mediastreamer-bundle platform; do
  cmake --install "$build" --prefix "$sdk" --component "$component" >>"$tmp/install.log"
done
if [ -e "$sdk/include/tarn/support/kavo/pool.h" ] || [ -e "$sdk/include/tarn/support/frame.h" ]; then
  fail "the SDK prefix holds headers that are not the SDK's"
fi
mkdir -p "$tmp/host"
cp "$here/host.cpp" "$tmp/host/"
cp "$here/host-cmake.txt" "$tmp/host/CMakeLists.txt"
if cmake -S "$tmp/host" -B "$tmp/host/b" -DCMAKE_PREFIX_PATH="$sdk" >"$tmp/host.log" 2>&1 &&
   cmake --build "$tmp/host/b" >>"$tmp/host.log" 2>&1; then
  # The stand-ins come from the prefix's library folder, as a system's would.
  if out=$(LD_LIBRARY_PATH=$sdk/$libdir TARN_LOG_LEVEL=1 "$tmp/host/b/host" 2>&1); then
    ok "SDK host: $out"
  else
    fail "SDK host run: $out"
  fi
else
  fail "SDK host does not build:"; cat "$tmp/host.log"
fi

# 4. What the installed files carry.
soname=$(readelf -d "$lib/libkavo-vnx.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkavo-vnx.so.0 ] && ok "SONAME $soname" || fail "SONAME '$soname'"
link=$(readlink "$lib/libkavo-vnx.so" || true)
[ "$link" = libkavo-vnx.so.0 ] && ok "libkavo-vnx.so -> $link" || fail "libkavo-vnx.so -> '$link'"
plugin=$(find "$full" -name libvnx-streamer-bundle.so)
[ "$plugin" = "$lib/tarn/mediastreamer/libvnx-streamer-bundle.so" ] && ok "plug-in in ${plugin#"$full"/}" ||
  fail "plug-in at '$plugin'"

elves=0
while IFS= read -r -d '' f; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  elves=$((elves + 1))
  paths=$(readelf -d "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  case $f in
    */bin/*)
      if [[ $paths == *"$build"* || $paths == *"$src"* ]]; then fail "$f searches $paths"; fi ;;
    *)
      [ -z "$paths" ] || fail "$f carries a search path: $paths" ;;
  esac
done < <(find "$full" -type f -print0)
[ "$elves" -ge 7 ] && ok "$elves ELF files, no search path into the build tree" || fail "only $elves ELF files installed"

unused=$(LD_LIBRARY_PATH=$lib ldd -u -r "$plugin" 2>&1 | sed -n 's/^[[:space:]]*\(\/.*\)/\1/p' || true)
needed=$(readelf -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ -z "$unused" ] && ok "plug-in needs: $needed" || fail "plug-in names libraries it does not use: $unused"

# 5. The installed host, with no --bundle, finds the plug-in installed beside
#    it and streams a few frames through it.
endpoint=install-test-$$
trap 'rm -rf "$tmp"; rm -f /dev/shm/vnxvideo.$endpoint*' EXIT
if out=$("$full/bin/mediastreamer-host" --conf "{\"endpoint\": \"$endpoint\", \"max-size-mb\": 2}" \
           --width 64 --height 48 --frames 5 2>&1); then
  if grep -qxF "bundle $(realpath "$plugin")" <<<"$out"; then
    ok "installed host without --bundle: $(grep '^frames handed' <<<"$out")"
  else
    fail "installed host without --bundle took another bundle: $out"
  fi
else
  fail "installed host without --bundle: $out"
fi

if [ "$fails" -ne 0 ]; then
  echo "$fails failed"
  exit 1
fi
echo "install test passed"
