#!/usr/bin/env bash
# Sessions of zun-velto-cli with the agents' real command-line programs
# (tests/real-agents, installed by scripts/setup), offline against a scripted model
# endpoint and the service stand-in, both on free ports of 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/../.."
node --test --test-concurrency=1 --test-reporter=spec tests/real-agents/
