#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, builds a small service against the installed
# library twice (with pkg-config and with CMake's find_package), runs both against the installed
# daemon, and checks what the installed tulkan says of them and what a client that uses every
# installed function and class gets from them. The library is the static one, or the shared one
# when the tree was configured with BUILD_SHARED_LIBS.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX "CXX_FLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=$4

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cached CMAKE_PROJECT_VERSION)
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
libdir=$(cached CMAKE_INSTALL_LIBDIR)
shared=false
[[ $(cached BUILD_SHARED_LIBS) == ON ]] && shared=true

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"

if $shared; then
  library=("$libdir/libtulkan_platform.so.$version" "$libdir/libtulkan_platform.so.0"
    "$libdir/libtulkan_platform.so")
  absent=$libdir/libtulkan_platform.a
else
  library=("$libdir/libtulkan_platform.a")
  absent=$libdir/libtulkan_platform.so
fi
for file in bin/tulkan bin/tulkan-echo bin/tulkand \
  share/man/man1/tulkan.1.gz share/man/man1/tulkan-echo.1.gz share/man/man8/tulkand.8.gz \
  share/man/man5/tulkan-policy.5.gz share/doc/tulkan/examples/policy.conf \
  share/bash-completion/completions/tulkan share/zsh/vendor-completions/_tulkan \
  share/doc/tulkan/copyright \
  share/doc/tulkan/changelog.gz "${library[@]}" include/tulkan/platform/api/binder.h \
  "$libdir/pkgconfig/tulkan-platform.pc" "$libdir/cmake/TulkanPlatform/TulkanPlatformConfig.cmake" \
  "$libdir/cmake/TulkanPlatform/TulkanPlatformConfigVersion.cmake" \
  "$libdir/cmake/TulkanPlatform/TulkanPlatformTargets.cmake" \
  lib/systemd/system/tulkand.service lib/systemd/system/tulkand.socket; do
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
[[ ! -e $prefix/$absent ]] || fail "installed, though the other kind of library was built: $absent"
for page in man1/tulkan.1 man1/tulkan-echo.1 man8/tulkand.8 man5/tulkan-policy.5; do
  gzip -dc "$prefix/share/man/$page.gz" | cmp -s - "$source/docs/${page#*/}" ||
    fail "share/man/$page.gz is not docs/${page#*/} compressed"
done

# The installed headers are exactly the public ones (binder.h for clients, service_host.h for
# services, text.h for text, detach.h for servers) and those they include, directly or not: no internal header
# that they do not need.
needed=()
pending=(binder.h service_host.h text.h detach.h)
while ((${#pending[@]})); do
  header=${pending[0]}
  pending=("${pending[@]:1}")
  [[ " ${needed[*]} " == *" $header "* ]] && continue
  needed+=("$header")
  while read -r included; do pending+=("$included"); done < <(
    sed -n 's/^#include "platform\/api\/\([a-z0-9_]*\.h\)"$/\1/p' "$source/platform/api/$header")
done
expected_headers=$(printf '%s\n' "${needed[@]}" | sort)
installed_headers=$(cd "$prefix/include/tulkan/platform/api" && printf '%s\n' *.h | sort)
[[ $installed_headers == "$expected_headers" ]] ||
  fail "installed headers differ from the public ones and what they include:"$'\n'"$(
    diff <(echo "$expected_headers") <(echo "$installed_headers"))"

# Nor does any include a header that is not installed, such as an internal one (platform/internal/):
# a program built against the installed tree could not compile it.
for header in "$prefix"/include/tulkan/platform/api/*.h; do
  while read -r included; do
    [[ -f $prefix/include/tulkan/$included ]] ||
      fail "${header##*/} includes $included, which is not installed"
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' \
    -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\(platform\/[^>]*\)>.*/\1/p' "$header")
done

if $shared; then
  so=$prefix/$libdir/libtulkan_platform.so.$version
  grep -q 'Library soname: \[libtulkan_platform\.so\.0\]' <<<"$(readelf -d "$so")" ||
    fail "the shared library's SONAME is not libtulkan_platform.so.0"
  [[ $(readlink "$prefix/$libdir/libtulkan_platform.so.0") == libtulkan_platform.so.$version ]] ||
    fail "libtulkan_platform.so.0 does not point to the library"
  # Only the public API is exported: the internal classes stay hidden.
  exported=$(nm -DC --defined-only "$so")
  grep -q ' tulkan::ServiceHost::connect(' <<<"$exported" || fail "ServiceHost is not exported"
  internal=$(grep -E ' tulkan::(Peer|Poller|Channel|ManagerConnection|FrameReader|OutputQueue)::' \
    <<<"$exported" || true)
  [[ -z $internal ]] || fail "internal symbols exported:"$'\n'"$internal"
fi
for program in bin/tulkan bin/tulkan-echo bin/tulkand; do
  [[ -x $prefix/$program ]] || fail "not executable: $program"
done
grep -qx "ExecStart=$prefix/bin/tulkand" "$prefix/lib/systemd/system/tulkand.service" ||
  fail "the service unit does not name the installed daemon"

# The service is compiled from a copy, away from the source tree's headers.
cp "$source"/tests/installed_service/{adder.cc,adder_client.cc,CMakeLists.txt} "$work/"

# Every installed header compiles with only the installed tree on the include path.
for header in "$prefix"/include/tulkan/platform/api/*.h; do
  echo "#include \"platform/api/${header##*/}\""
done >"$work/headers.cc"
# shellcheck disable=SC2086  # the flags are words
"$cxx" $flags -std=c++20 -fsyntax-only -I"$prefix/include/tulkan" "$work/headers.cc" ||
  fail "the installed headers do not compile on their own"

services=(adder.cmake)
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [[ $(pkg-config --modversion tulkan-platform) == "$version" ]] ||
    fail "pkg-config gives version $(pkg-config --modversion tulkan-platform), not $version"
  read -r -a cflags <<<"$(pkg-config --cflags tulkan-platform)"
  read -r -a libs <<<"$(pkg-config --libs tulkan-platform)"
  # The run path finds a shared library in the prefix; a static one makes it unused.
  # shellcheck disable=SC2086
  "$cxx" $flags -Wall -Wextra -Werror "${cflags[@]}" "$work/adder.cc" -o "$work/adder-pkgconfig" \
    "${libs[@]}" -Wl,-rpath,"$prefix/$libdir" || fail "cannot build with pkg-config"
  services+=(adder.pkgconfig)
else
  echo "pkg-config not found: the build with it is skipped"
fi
cmake -S "$work" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags -Wall -Wextra -Werror" >/dev/null || fail "find_package fails"
cmake --build "$work/cmake-build" >/dev/null || fail "cannot build with find_package"

# Each program uses the kind of library installed: the shared one is loaded at run time.
adders=("$work/cmake-build/adder" "$work/cmake-build/adder_client")
[[ -x $work/adder-pkgconfig ]] && adders+=("$work/adder-pkgconfig")
for adder in "${adders[@]}"; do
  loads=false
  grep -q 'Shared library: \[libtulkan_platform\.so\.0\]' <<<"$(readelf -d "$adder")" && loads=true
  [[ $loads == "$shared" ]] ||
    fail "${adder##*/}: loads the shared library: $loads; the shared one is installed: $shared"
done

export TULKAN_SERVICE_MANAGER=$work/manager.sock
pids+=("$("$prefix/bin/tulkand" --socket "$TULKAN_SERVICE_MANAGER" --daemonize)")
pids+=("$("$work/cmake-build/adder" adder.cmake)")
[[ -x $work/adder-pkgconfig ]] && pids+=("$("$work/adder-pkgconfig" adder.pkgconfig)")

tulkan=$prefix/bin/tulkan
expect() {
  local want=$1 got
  shift
  got=$("$tulkan" "$@") || fail "tulkan $* ended with status $?"
  [[ $got == "$want" ]] || fail "tulkan $*"$'\n'"expected:"$'\n'"$want"$'\n'"got:"$'\n'"$got"
}
line() { printf "  0x%08x: %-35s '%s'" "$@"; }

listing="Found ${#services[@]} services:"
for i in "${!services[@]}"; do listing+=$'\n'"$i"$'\t'"${services[i]}: [example.IAdder]"; done
expect "$listing" list
for service in "${services[@]}"; do
  expect "Result: Parcel(4 bytes)"$'\n'"$(line 0 0000002a '*...')" call "$service" 1 i32 40 i32 2
  expect "Result: Parcel(4 bytes)"$'\n'"$(line 0 fffffffe '....')" call "$service" 1 i32 -5 i32 3
  expect "Result: Parcel(0 bytes, error: service status 2)" call "$service" 1 i32 1
done

# adder_client uses every function and class of the installed headers.
want="call timeout: 5000 ms
services: ${#services[@]}
Parcel(4 bytes)
$(line 0 0000002a '*...')
every call answered"
got=$(TULKAN_CALL_TIMEOUT=5 "$work/cmake-build/adder_client" adder.cmake) ||
  fail "adder_client ended with status $?"
[[ $got == "$want" ]] || fail "adder_client"$'\n'"expected:"$'\n'"$want"$'\n'"got:"$'\n'"$got"

# The units are sound, their executable and manual page are where they say.
if command -v systemd-analyze >/dev/null; then
  MANPATH=$prefix/share/man systemd-analyze verify \
    "$prefix/lib/systemd/system/tulkand.socket" "$prefix/lib/systemd/system/tulkand.service" ||
    fail "systemd-analyze verify finds fault with the units"
fi
echo "installed tree works"
