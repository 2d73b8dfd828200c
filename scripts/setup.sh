#!/usr/bin/env bash
# Installs every Debian package that the build, the agent and the tests need, and the
# npm packages of the tests. Idempotent: safe to run on every start.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libhiredis-dev libmosquitto-dev librdkafka-dev libcurl4-openssl-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server mosquitto nftables iproute2 procps
)
# Node.js may come from another packaging (its own npm included); only ask Debian for it
# when the commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--tests" ]; then
  # socket.io (server) and socket.io-client act as real peers of our own Socket.IO code.
  (cd tests/js && npm ci --no-audit --no-fund --loglevel=error)
fi
