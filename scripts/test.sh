#!/usr/bin/env bash
# Builds and runs every test. With "sanitize", does so under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/prerequisites.sh
preset=${1:-default}
tulkan_require_test_tools
tulkan_build "$preset"
ctest --preset "$preset" -j "$(nproc)"
