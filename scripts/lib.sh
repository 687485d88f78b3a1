# Shared by the scripts: sourced, not run. Needs ROOT (the repository) set by the caller.

BUILD=${BUILD:-$ROOT/build}

# The setup (idempotent), then a build of everything in build/. $1: ON to make warnings errors.
build_tree() {
  local werror=${1:-OFF}
  bash "$ROOT/scripts/setup" || return 1
  cmake -S "$ROOT" -B "$BUILD" -DQUILLAN_WERROR="$werror" >/dev/null || return 1
  cmake --build "$BUILD" -j"$(nproc)" || return 1
}
