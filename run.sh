#!/usr/bin/env bash
# Builds the desktop program (no sanitizers) and starts it.
#   ./run.sh FILE       opens the recording or playlist (the program's own switches may come first)
#   ./run.sh             writes a sample recording first and opens it
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh

dir=build/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARV_SANITIZE=none >/dev/null
cmake --build "$dir" -j "$(nproc)" --target brevanto make_sample

if [ $# -eq 0 ]; then
  sample="$dir/sample/sample.avi"
  mkdir -p "$(dirname "$sample")"
  if [ ! -f "$sample" ]; then
    "$dir/tests/make_sample" "$sample" 60 >/dev/null
  fi
  set -- "$(realpath "$sample")"
fi

# Without a display (a plain terminal or a container) the program runs in a virtual one.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a "$dir/app/brevanto" "$@"
fi
exec "$dir/app/brevanto" "$@"
