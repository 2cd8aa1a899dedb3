#!/usr/bin/env bash
# The C++ tests (GoogleTest through CTest).
set -euo pipefail
cd "$(dirname "$0")/../.."
ctest --test-dir build --output-on-failure -j2 --timeout 600
