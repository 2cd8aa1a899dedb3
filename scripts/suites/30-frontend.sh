#!/usr/bin/env bash
# The web front end: type check, unit and screen tests (Vitest), then the built page
# in Debian's chromium (node:test + playwright-core). Every step runs; the suite fails
# when any of them failed.
set -uo pipefail
cd "$(dirname "$0")/../.."
cd apps/desktop

status=0
if npm run --silent typecheck; then
  echo "typecheck: passed"
else
  echo "typecheck: FAILED"
  status=1
fi
npx vitest run --reporter=default || status=1
npm run --silent test:browser || status=1
exit "$status"
