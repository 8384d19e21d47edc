#!/usr/bin/env bash
# Builds and runs the whole test suite with one CMake preset (default: ci, warnings as errors;
# asan: AddressSanitizer + UndefinedBehaviorSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
# Compiler cache (scripts/setup.sh installs it): paths are taken relative to the checkout, so a
# fresh clone elsewhere reuses what an earlier build compiled. It applies to a build folder
# configured for the first time.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
