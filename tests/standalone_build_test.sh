#!/usr/bin/env bash
# Builds the tree as a distribution would, with nothing but a compiler and CMake: no tests, no
# benchmarks, GoogleTest and Google Benchmark hidden from CMake, the platform as a shared library,
# and default settings otherwise (warnings do not stop the build). Then checks the installed tree
# with install_test.sh, which builds a service against the shared library, and the three Debian
# packages of the build with package_test.sh (skipped without dpkg-deb).
# Usage: standalone_build_test.sh SOURCE_DIR CXX CPACK
set -euo pipefail
source=$1 cxx=$2 cpack=$3

# shellcheck source=tests/script_support.sh
. "$(dirname "$0")/script_support.sh"

build=$work/build
# A REQUIRED find_package of a disabled package stops CMake, so this fails if anything still asks
# for GoogleTest or Google Benchmark.
cmake --no-warn-unused-cli -S "$source" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF -DTULKAN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$work/configure.log" || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; fail "build failed"; }

programs=$(cd "$build/bin" && printf '%s\n' * | sort)
[[ $programs == $'tulkan\ntulkan-echo\ntulkan-settings\ntulkand' ]] ||
  fail "expected only the programs in bin/, found:"$'\n'"$programs"

bash "$(dirname "$0")/install_test.sh" "$build" "$source" "$cxx" ""
packaged=0
bash "$(dirname "$0")/package_test.sh" "$build" "$cpack" || packaged=$?
((packaged == 0 || packaged == 77)) || exit "$packaged"
