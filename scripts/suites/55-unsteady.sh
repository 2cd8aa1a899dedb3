#!/usr/bin/env bash
# Whole nights of zun-velto-cli run-session against the service stand-in
# (tools/dev-service) misbehaving on purpose: 5xx answers, dropped connections, lost
# answers, refused connections and a hanging request (tests/unsteady), and sessions
# that continue answered issues the one before left needing input
# (tests/unsteady/answers.test.mjs). Needs build/zun-velto-cli (scripts/build).
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" \
  node --test --test-concurrency=1 --test-reporter=spec tests/unsteady/
