#!/usr/bin/env bash
# The C++ tests under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer,
# clang 16 and libc++. The first report ends its process; every report is also written
# to build-asan/reports, so one from a child process whose test passed still fails
# the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
scripts/cpp-tree build-asan -DZUN_SANITIZE=address,undefined
. scripts/lib/sanitizer-reports.sh
reports=$(fresh_reports_folder build-asan)
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan:external_symbolizer_path=$sanitizer_symbolizer"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:external_symbolizer_path=$sanitizer_symbolizer"
status=0
ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 || status=$?
finish_stage 16-cpp-asan "$reports" "$status" "$start"
