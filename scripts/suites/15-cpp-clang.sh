#!/usr/bin/env bash
# The back end, the command-line companion and the C++ tests built with clang 16 and
# libc++ (warnings as errors), and the tests run there.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
scripts/cpp-tree build-clang
ctest --test-dir build-clang --output-on-failure -j2 --timeout 600
echo "15-cpp-clang: $((SECONDS - start)) s"
