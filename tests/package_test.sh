#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack in a temporary folder and checks what it
# holds. Status 77 (skipped) without dpkg-deb.
# Usage: package_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

"$cpack" -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == tulkan ]] || fail "package name"
# "MODE PATH" for every file, from lines "MODE OWNER SIZE DATE TIME PATH".
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' >"$work/files"
expected="-rwxr-xr-x ./usr/bin/tulkan
-rwxr-xr-x ./usr/bin/tulkan-echo
-rwxr-xr-x ./usr/bin/tulkand
-rw-r--r-- ./usr/share/man/man1/tulkan.1
-rw-r--r-- ./usr/share/man/man1/tulkan-echo.1
-rw-r--r-- ./usr/share/man/man8/tulkand.8
-rw-r--r-- ./usr/share/bash-completion/completions/tulkan
-rw-r--r-- ./usr/lib/libtulkan_platform.a
-rw-r--r-- ./usr/include/tulkan/platform/binder.h
-rw-r--r-- ./usr/include/tulkan/platform/service_host.h
-rw-r--r-- ./usr/include/tulkan/platform/hosted_object.h
-rw-r--r-- ./usr/lib/pkgconfig/tulkan-platform.pc
-rw-r--r-- ./usr/lib/cmake/TulkanPlatform/TulkanPlatformConfig.cmake
-rw-r--r-- ./usr/lib/cmake/TulkanPlatform/TulkanPlatformConfigVersion.cmake
-rw-r--r-- ./usr/lib/systemd/system/tulkand.service
-rw-r--r-- ./usr/lib/systemd/system/tulkand.socket"
while IFS= read -r entry; do
  grep -qxF -- "$entry" "$work/files" || fail "missing from the package: $entry"
done <<<"$expected"
# Nothing else than the headers besides those.
extra=$(grep -vxF -f <(echo "$expected") "$work/files" | grep -v '^-rw-r--r-- ./usr/include/tulkan/platform/[a-z0-9_]*\.h$' || true)
[[ -z $extra ]] || fail "unexpected in the package:"$'\n'"$extra"

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/tulkand.service)
grep -qx 'ExecStart=/usr/bin/tulkand' <<<"$unit" || fail "the unit does not start /usr/bin/tulkand"
echo "package holds what it should"
