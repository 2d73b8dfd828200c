#!/usr/bin/env bash
# Installs, builds and runs the agent in automatic mode. Starts a local redis-server and
# mosquitto when none answers on their ports. Extra arguments go to the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
KELVAN_BUILD_DIR=build bash scripts/build.sh -DKELVAN_BUILD_TESTS=OFF

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
REDIS_PORT="${KELVAN_REDIS_PORT:-6379}"
MQTT_PORT="${KELVAN_MQTT_PORT:-1883}"
if ! port_open "$REDIS_PORT"; then
  echo "Starting redis-server on 127.0.0.1:$REDIS_PORT"
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --daemonize yes --save "" --appendonly no >/dev/null
fi
if ! port_open "$MQTT_PORT"; then
  echo "Starting mosquitto on 127.0.0.1:$MQTT_PORT"
  conf="$(mktemp)"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$MQTT_PORT" > "$conf"
  mosquitto -d -c "$conf"
fi
export KELVAN_STATIC_DIR="${KELVAN_STATIC_DIR:-$PWD/web/dist}"
exec ./build/kelvan --auto "$@"
