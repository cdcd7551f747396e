#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack in a temporary folder and checks what it
# holds, and what lintian says of it when lintian is installed: any error or warning fails. A
# shared build (BUILD_SHARED_LIBS) makes three packages, the library's, its development files' and
# the programs', checked alike. Status 77 (skipped) without dpkg-deb.
# Usage: package_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cached CMAKE_INSTALL_LIBDIR)

"$cpack" -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }

# Fails when lintian, if installed, finds errors or warnings in the packages given.
lint() {
  if command -v lintian >/dev/null; then
    # Standard error holds only lintian's own complaints (such as running as root).
    lintian --fail-on error,warning "$@" >"$work/lintian.log" 2>"$work/lintian.err" ||
      { cat "$work/lintian.log" "$work/lintian.err"; fail "lintian finds errors or warnings"; }
    cat "$work/lintian.log"
  else
    echo "lintian not found: the package was not checked with it"
  fi
}

# The programs' files, in the package that holds them whichever the build.
program_files="-rwxr-xr-x ./usr/bin/tulkan
-rwxr-xr-x ./usr/bin/tulkan-echo
-rwxr-xr-x ./usr/bin/tulkand
-rw-r--r-- ./usr/share/man/man1/tulkan.1.gz
-rw-r--r-- ./usr/share/man/man1/tulkan-echo.1.gz
-rw-r--r-- ./usr/share/man/man8/tulkand.8.gz
-rw-r--r-- ./usr/share/man/man5/tulkan-policy.5.gz
-rw-r--r-- ./usr/share/doc/tulkan/examples/policy.conf
-rw-r--r-- ./usr/share/bash-completion/completions/tulkan
-rw-r--r-- ./usr/share/zsh/vendor-completions/_tulkan"
if [[ $(cached BUILD_SHARED_LIBS) == ON ]]; then
  version=$(cached CMAKE_PROJECT_VERSION)
  lib=./usr/$libdir/libtulkan_platform
  # Fails unless package $1 holds every "MODE PATH" of $2 (a link "MODE PATH -> TARGET") and
  # besides them only what matches the extended regular expression $3.
  holds() {
    dpkg-deb -c "$1" |
      awk '$1 !~ /^d/ { entry = $1 " " $6; if ($7 == "->") entry = entry " -> " $8; print entry }' \
        >"$work/files"
    while IFS= read -r entry; do
      grep -qxF -- "$entry" "$work/files" || fail "missing from ${1##*/}: $entry"
    done <<<"$2"
    extra=$(grep -vxF -f <(echo "$2") "$work/files" | grep -vxE -- "$3" || true)
    [[ -z $extra ]] || fail "unexpected in ${1##*/}:"$'\n'"$extra"
  }
  docs() { printf -- '-rw-r--r-- ./usr/share/doc/%s/%s\n' "$1" copyright "$1" changelog.gz; }
  debs=$(cd "$work" && printf '%s\n' *.deb)
  library=$work/libtulkan-platform0_${version}_$(dpkg --print-architecture).deb
  development=${library/platform0_/platform-dev_}
  programs=${library/libtulkan-platform0_/tulkan_}
  [[ $debs == "$(printf '%s\n' "${development##*/}" "${library##*/}" "${programs##*/}")" ]] ||
    fail "expected three packages, found:"$'\n'"$debs"

  holds "$library" "-rw-r--r-- $lib.so.$version
lrwxrwxrwx $lib.so.0 -> libtulkan_platform.so.$version
$(docs libtulkan-platform0)" ''
  holds "$development" "lrwxrwxrwx $lib.so -> libtulkan_platform.so.0
-rw-r--r-- ./usr/include/tulkan/platform/api/binder.h
-rw-r--r-- ./usr/include/tulkan/platform/api/service_host.h
-rw-r--r-- ./usr/$libdir/pkgconfig/tulkan-platform.pc
-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformConfig.cmake
-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformConfigVersion.cmake
-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformTargets.cmake
$(docs libtulkan-platform-dev)" "-rw-r--r-- \./usr/(include/tulkan/platform/api/[a-z0-9_]*\.h|\
$libdir/cmake/TulkanPlatform/TulkanPlatformTargets-[a-z]*\.cmake)"
  holds "$programs" "$program_files
$(docs tulkan)
-rw-r--r-- ./usr/lib/systemd/system/tulkand.service
-rw-r--r-- ./usr/lib/systemd/system/tulkand.socket" ''

  # The library's package says which package gives its soname to programs built against it
  # (shlibs), and has ldconfig run by the trigger rather than from scripts of its own.
  control=$(dpkg-deb --ctrl-tarfile "$library" | tar -t | sort)
  [[ $control == $'./control\n./md5sums\n./shlibs\n./triggers' ]] ||
    fail "the library's control files:"$'\n'"$control"
  shlibs="libtulkan_platform 0 libtulkan-platform0 (>= $version)"
  [[ $(dpkg-deb -I "$library" shlibs) == "$shlibs" ]] ||
    fail "the library's shlibs: $(dpkg-deb -I "$library" shlibs)"
  [[ $(dpkg-deb -I "$library" triggers) == "activate-noawait ldconfig" ]] ||
    fail "the library's triggers: $(dpkg-deb -I "$library" triggers)"
  [[ $(dpkg-deb -f "$development" Depends) == "libtulkan-platform0 (= $version)" ]] ||
    fail "the development package depends on: $(dpkg-deb -f "$development" Depends)"
  [[ $(dpkg-deb -f "$programs" Depends) == "libtulkan-platform0 (= $version)"* ]] ||
    fail "the programs' package depends on: $(dpkg-deb -f "$programs" Depends)"
  if command -v dpkg-shlibdeps >/dev/null; then
    for deb in "$library" "$programs"; do
      grep -q 'libc6 (>=.*libstdc++6 (>=' <<<"$(dpkg-deb -f "$deb" Depends)" ||
        fail "${deb##*/}: no dependency on libc6 and libstdc++6"
    done
  fi
  # The programs and the library are stripped, the library of the symbols not needed for linking.
  dpkg-deb -x "$library" "$work/root"
  dpkg-deb -x "$programs" "$work/root"
  for file in "$work"/root/usr/bin/* "$work/root/$lib.so.$version"; do
    ! grep -qE '\.debug_info|\.symtab' <<<"$(readelf -S "$file")" ||
      fail "not stripped: ${file#"$work"/root}"
  done
  lint "$library" "$development" "$programs"
  echo "packages hold what they should"
  exit 0
fi
debs=("$work"/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == tulkan ]] || fail "package name"
# "MODE PATH" for every file, from lines "MODE OWNER SIZE DATE TIME PATH".
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' >"$work/files"
expected="$program_files
-rw-r--r-- ./usr/share/doc/tulkan/copyright
-rw-r--r-- ./usr/share/doc/tulkan/changelog.gz
-rw-r--r-- ./usr/$libdir/libtulkan_platform.a
-rw-r--r-- ./usr/include/tulkan/platform/api/binder.h
-rw-r--r-- ./usr/include/tulkan/platform/api/service_host.h
-rw-r--r-- ./usr/include/tulkan/platform/api/hosted_object.h
-rw-r--r-- ./usr/$libdir/pkgconfig/tulkan-platform.pc
-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformConfig.cmake
-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformConfigVersion.cmake
-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformTargets.cmake
-rw-r--r-- ./usr/lib/systemd/system/tulkand.service
-rw-r--r-- ./usr/lib/systemd/system/tulkand.socket"
while IFS= read -r entry; do
  grep -qxF -- "$entry" "$work/files" || fail "missing from the package: $entry"
done <<<"$expected"
# Nothing else than the headers and the targets file of the build type besides those.
extra=$(grep -vxF -f <(echo "$expected") "$work/files" |
  grep -v '^-rw-r--r-- ./usr/include/tulkan/platform/api/[a-z0-9_]*\.h$' |
  grep -vx -- "-rw-r--r-- ./usr/$libdir/cmake/TulkanPlatform/TulkanPlatformTargets-[a-z]*\.cmake" ||
  true)
[[ -z $extra ]] || fail "unexpected in the package:"$'\n'"$extra"

# The programs and the library are stripped; the programs' debug symbols, when the build had
# them, are in a package of their own.
dpkg-deb -x "$deb" "$work/root"
for file in "$work"/root/usr/bin/* "$work/root/usr/$libdir/libtulkan_platform.a"; do
  ! grep -q '\.debug_info' <<<"$(readelf -S "$file")" || fail "not stripped: ${file#"$work"/root}"
done
if grep -q '\.debug_info' <<<"$(readelf -S "$build/bin/tulkan")"; then
  ddebs=("$work"/tulkan-dbgsym_*.ddeb)
  [[ -f ${ddebs[0]} ]] || fail "no debug symbols package"
  grep -q '^\./usr/lib/debug/\.build-id/.*\.debug$' <<<"$(dpkg-deb -c "${ddebs[0]}" |
    awk '{ print $6 }')" || fail "the debug symbols package holds no symbols"
fi
# The changelog's latest entry is this version.
version=$(dpkg-deb -f "$deb" Version)
[[ $(gzip -dc "$work/root/usr/share/doc/tulkan/changelog.gz" | sed -n 1p) == "tulkan ($version) "* ]] ||
  fail "the changelog does not begin with version $version"
# The shared libraries the programs need, found by dpkg-shlibdeps.
if command -v dpkg-shlibdeps >/dev/null; then
  grep -q 'libc6 (>=' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "no dependency on libc6"
fi

unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/tulkand.service)
grep -qx 'ExecStart=/usr/bin/tulkand' <<<"$unit" || fail "the unit does not start /usr/bin/tulkand"

lint "$deb"
echo "package holds what it should"
