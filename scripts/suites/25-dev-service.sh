#!/usr/bin/env bash
# The local stand-in for the zun.velto service and its sign-in (tools/dev-service),
# tested with node's own test runner.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" \
  node --test --test-reporter=spec tools/dev-service/test/*.test.mjs
