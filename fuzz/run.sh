#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 20) from its committed seed corpus.
# New inputs go to a scratch folder, so the committed corpus only grows by hand: copy a finding
# there as a regression case. Exits non-zero when a target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prerequisites.sh
tulkan_require
seconds=${1:-20}
targets=(parcel_reader parcel_descriptors frame_reader request_handler call_arguments)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# clang with its fuzzer and sanitizer runtimes.
fuzzer_builds() {
  command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o "$scratch/probe" 2>/dev/null
}
if ! fuzzer_builds; then
  packages=(clang libclang-rt-14-dev)
  tulkan_install "${packages[@]}" && fuzzer_builds || {
    echo "Cannot build fuzz targets. Install: sudo apt-get install ${packages[*]}" >&2
    exit 1
  }
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "== $target: ${seconds}s"
  build-fuzz/bin/${target}_fuzz -max_total_time="$seconds" -close_fd_mask=2 \
    -artifact_prefix="$scratch/" "$scratch/$target" "fuzz/corpus/$target" 2>&1 | grep -E '^Done|^==|ERROR|SUMMARY' || true
  if ls "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* >/dev/null 2>&1; then
    mkdir -p fuzz/findings && cp "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* fuzz/findings/ 2>/dev/null || true
    echo "$target found a fault: see fuzz/findings/" >&2
    exit 1
  fi
done
