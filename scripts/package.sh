#!/usr/bin/env bash
# make package: Debian packages of every component (cmake/package.cmake),
# built in a tree of their own with the prefix /usr, then checked:
#   - each package holds exactly the files its component installs (plus its
#     /usr/share/doc/<package>/ copyright and changelog);
#   - lintian reports no error.
#   scripts/package.sh [BUILD_DIR]      (default build-package)
# The .deb files land in BUILD_DIR/packages/, each with its lintian report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
mkdir -p "$build"
build=$(cd "$build" && pwd)
"$root/scripts/install-deps.sh" package

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_INSTALL_LIBDIR="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" -DTARN_PACKAGE=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
rm -rf "$build/packages"
(cd "$build" && cpack -B "$build/packages" >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }
rm -rf "$build/packages/_CPack_Packages"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
while read -r component package; do
  deb=$(ls "$build"/packages/"${package}"_*.deb)
  echo "== $(basename "$deb") ($component)"
  # What the component installs, against what the package holds.
  DESTDIR=$tmp/$component cmake --install "$build" --component "$component" >/dev/null
  (cd "$tmp/$component" && find . ! -type d | sort) >"$tmp/$component.want"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$tmp/$component.got"
  if ! diff "$tmp/$component.want" "$tmp/$component.got" >"$tmp/$component.diff"; then
    echo "   contents differ from the component (< component, > package):"; sed 's/^/   /' "$tmp/$component.diff"
    status=1
  fi
  sed 's/^/   /' "$tmp/$component.got"
  echo "   Depends: $(dpkg-deb -f "$deb" Depends)"
  lintian "$deb" >"$deb.lintian" 2>&1 || true
  errors=$(grep -c '^E: ' "$deb.lintian" || true)
  echo "   lintian: $errors errors, $(grep -c '^W: ' "$deb.lintian" || true) warnings ($deb.lintian)"
  if [ "$errors" -ne 0 ]; then
    grep '^E: ' "$deb.lintian"
    status=1
  fi
done <"$build/debian/components.txt"
[ $status -eq 0 ] && echo "package: $(ls "$build"/packages/*.deb | wc -l) packages, contents as the components, no lintian error"
exit $status
