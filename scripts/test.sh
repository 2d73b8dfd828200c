#!/usr/bin/env bash
# Installs, builds and runs every test. Each test starts its own redis-server, mosquitto,
# SQLite files and miner simulators on loopback; nothing is shared with a running agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
KELVAN_BUILD_DIR=build-tests bash scripts/build.sh -DKELVAN_BUILD_TESTS=ON
cd build-tests
ctest --output-on-failure -j "${KELVAN_TEST_JOBS:-$(nproc)}" --timeout 600 "$@"
