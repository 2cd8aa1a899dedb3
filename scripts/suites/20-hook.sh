#!/usr/bin/env bash
# The hook handler, the pickup skill, the artifact manifest and their embedding
# (node --test; the test files run side by side).
set -euo pipefail
cd "$(dirname "$0")/../.."
node --test --test-concurrency=2 tests/hook/
