# shellcheck shell=bash
# Shared by scripts/test, scripts/cross-ppc and scripts/demo: sourced, not run. The caller sets
# ROOT (the repository) and PROG (its name, for messages); JOBS (default: the machine's CPUs)
# bounds the parallel build and test jobs.

BUILD=${BUILD:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}

die() {
  echo "$PROG: error: $*" >&2
  exit 1
}
say() { echo "$PROG: $*"; }

# configure DIR CMAKE-ARGS...: the output goes to DIR/configure.log, shown when it fails.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" "$@" >"$dir/configure.log" 2>&1 || {
    tail -n 30 "$dir/configure.log" >&2
    die "configure failed (log: $dir/configure.log)"
  }
}

build() {
  cmake --build "$1" -j"$JOBS" || die "build failed"
}

# The setup (idempotent), then a build of everything in BUILD. $1: ON to make warnings errors.
build_tree() {
  local werror=${1:-OFF}
  bash "$ROOT/scripts/setup" </dev/null || die "setup failed"
  configure "$BUILD" -DQUILLAN_WERROR="$werror"
  build "$BUILD"
}

# How many end-to-end scenarios run at once: each runs its own sandbox, and eight at a time fit
# an 8-core machine.
scenario_jobs() {
  local jobs=$JOBS
  [ "$jobs" -gt 8 ] && jobs=8
  [ "$jobs" -lt 2 ] && jobs=2
  echo "$jobs"
}

# run_ctest DIR LOG WHAT CTEST-ARGS...: the tests of the build in DIR, their output also in
# DIR/LOG; then ctest's summary, WHAT added to it, and the end of the script if a test failed.
# A test without a limit of its own is stopped after 5 minutes rather than hang the run.
run_ctest() {
  local dir=$1 log=$1/$2 what=$3 rc summary
  shift 3
  set +e
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 "$@" </dev/null 2>&1 |
    tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  echo
  say "${summary:-ctest printed no summary}${what:+ ($what)}"
  [ "$rc" -eq 0 ] || die "${what:-ctest} failed (exit $rc)"
}
