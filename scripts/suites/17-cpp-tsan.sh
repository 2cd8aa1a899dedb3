#!/usr/bin/env bash
# The C++ tests of the modules that run threads (process runner and signals, snapshot
# versions and subscriptions, session control and stop, session worker, journal)
# under ThreadSanitizer, clang 16 and libc++. The first report ends its process; every
# report is also written to build-tsan/reports, so one from a child process whose test
# passed still fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
modules=(support supervisor driver journal session)
scripts/cpp-tree build-tsan -DZUN_SANITIZE=thread -- "${modules[@]/#/test_}"
reports=$(pwd -P)/build-tsan/reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
labels=$(IFS='|'; echo "^(${modules[*]})\$")
status=0
ctest --test-dir build-tsan --output-on-failure -j2 --timeout 900 -L "$labels" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  cat "$reports"/*
  echo "17-cpp-tsan: sanitizer reports: $(ls "$reports" | tr '\n' ' ')"
  status=1
fi
echo "17-cpp-tsan: $((SECONDS - start)) s"
exit "$status"
