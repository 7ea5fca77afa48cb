#!/usr/bin/env bash
# Installs the dependencies, builds with the sanitizers and runs every test.
#   ./test.sh        AddressSanitizer + UndefinedBehaviorSanitizer, all suites
#   ./test.sh tsan   ThreadSanitizer, every suite not labelled no-tsan
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-asan}

bash scripts/install-deps.sh

case "$mode" in
  asan) dir=build/asan; sanitize=address; ctest_extra=() ;;
  tsan) dir=build/tsan; sanitize=thread; ctest_extra=(-LE no-tsan) ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARV_SANITIZE="$sanitize" \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTARV_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/tsan.supp}

run=(ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_extra[@]}")
if [ "$mode" = tsan ]; then
  # ThreadSanitizer needs the older address-space layout on recent kernels.
  run=(setarch "$(uname -m)" -R "${run[@]}")
fi
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "${run[@]}"
