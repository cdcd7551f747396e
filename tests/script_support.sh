# Sourced by the test scripts: a scratch folder ($work) removed at exit, the processes listed in
# $pids stopped at exit (woken first, in case a test stopped one), and fail MESSAGE.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
