# Sourced by the other scripts: makes sure the build tools are here, installing the Debian packages
# when run as root, or saying exactly what to install otherwise.

# tulkan_install PACKAGE...: installs with apt-get when run as root; returns 1 otherwise.
tulkan_install() {
  [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null || return 1
  echo "Installing $* ..." >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >&2
}

tulkan_require() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  [ "${#missing[@]}" -eq 0 ] && return 0
  tulkan_install "${missing[@]}" && return 0
  echo "Missing: ${missing[*]}. Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
}

# The tools some tests use: without them those tests are skipped, so they are installed when
# possible and named otherwise.
tulkan_require_test_tools() {
  local missing=()
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  command -v groff >/dev/null || missing+=(groff-base)
  command -v systemd-socket-activate >/dev/null || missing+=(systemd)
  command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
  command -v lintian >/dev/null || missing+=(lintian)
  command -v man >/dev/null || missing+=(man-db)
  command -v zsh >/dev/null || missing+=(zsh)
  [ "${#missing[@]}" -eq 0 ] && return 0
  tulkan_install "${missing[@]}" && return 0
  echo "Note: without ${missing[*]} some tests are skipped (sudo apt-get install ${missing[*]})." >&2
}

# tulkan_build PRESET: configures and builds with the CMake preset.
tulkan_build() {
  tulkan_require
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$(nproc)"
}
