#!/usr/bin/env bash
# Sets up the machine, builds ostrel (release) and runs it with the shipped configuration.
# Extra arguments go to ostrel (for example: --log-level debug).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_CXX_COMPILER=clang++-15 \
  -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
cmake --build build-release --target ostrel
exec ./build-release/ostrel --config config/default.yaml "$@"
