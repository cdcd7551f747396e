#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, builds a small service against the installed
# library twice (with pkg-config and with CMake's find_package), runs both against the installed
# daemon, and checks what the installed tulkan says of them.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CXX "CXX_FLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=$4

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/tulkan bin/tulkan-echo bin/tulkand \
  share/man/man1/tulkan.1 share/man/man1/tulkan-echo.1 share/man/man8/tulkand.8 \
  share/bash-completion/completions/tulkan \
  lib/libtulkan_platform.a include/tulkan/platform/binder.h \
  lib/pkgconfig/tulkan-platform.pc lib/cmake/TulkanPlatform/TulkanPlatformConfig.cmake \
  lib/systemd/system/tulkand.service lib/systemd/system/tulkand.socket; do
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
for program in bin/tulkan bin/tulkan-echo bin/tulkand; do
  [[ -x $prefix/$program ]] || fail "not executable: $program"
done
grep -qx "ExecStart=$prefix/bin/tulkand" "$prefix/lib/systemd/system/tulkand.service" ||
  fail "the service unit does not name the installed daemon"

# The service is compiled from a copy, away from the source tree's headers.
cp "$source/tests/installed_service/adder.cc" "$source/tests/installed_service/CMakeLists.txt" "$work/"

# Every installed header compiles with only the installed tree on the include path.
for header in "$prefix"/include/tulkan/platform/*.h; do
  echo "#include \"platform/${header##*/}\""
done >"$work/headers.cc"
# shellcheck disable=SC2086  # the flags are words
"$cxx" $flags -std=c++20 -fsyntax-only -I"$prefix/include/tulkan" "$work/headers.cc" ||
  fail "the installed headers do not compile on their own"

services=(adder.cmake)
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  read -r -a cflags <<<"$(pkg-config --cflags tulkan-platform)"
  read -r -a libs <<<"$(pkg-config --libs tulkan-platform)"
  # shellcheck disable=SC2086
  "$cxx" $flags -Wall -Wextra -Werror "${cflags[@]}" "$work/adder.cc" -o "$work/adder-pkgconfig" \
    "${libs[@]}" || fail "cannot build with pkg-config"
  services+=(adder.pkgconfig)
else
  echo "pkg-config not found: the build with it is skipped"
fi
cmake -S "$work" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags -Wall -Wextra -Werror" >/dev/null || fail "find_package fails"
cmake --build "$work/cmake-build" >/dev/null || fail "cannot build with find_package"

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

# The units are sound, their executable and manual page are where they say.
if command -v systemd-analyze >/dev/null; then
  MANPATH=$prefix/share/man systemd-analyze verify \
    "$prefix/lib/systemd/system/tulkand.socket" "$prefix/lib/systemd/system/tulkand.service" ||
    fail "systemd-analyze verify finds fault with the units"
fi
echo "installed tree works"
