#!/usr/bin/env bash
# The main job: the whole road of one bot detection with the embedded defaults. It builds
# everything, installs it into ./demo with its own runtime folder and registry hive, starts the
# reference backend and the packet driver's stand-in replaying a bot's IRC session, and runs the
# service in console mode with debug tracing on until Ctrl+C. What happens is printed as it
# happens: the report posted, the backend's verdict, the botted flag and the botted event.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
demo="$root/demo"
app="$demo/Velmora"
export VELMORA_RUNTIME_DIR="$demo/runtime"
export VELMORA_REGISTRY="$demo/registry.reg"
export VELMORA_SESSION="${VELMORA_SESSION:-demo}"
# Background helpers, stopped in reverse order when the demonstration ends.
helpers=()
stop_helpers() {
  for ((i = ${#helpers[@]} - 1; i >= 0; i--)); do kill "${helpers[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_helpers EXIT

step_build() {
  scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$(nproc)"
}

step_install() {
  mkdir -p "$VELMORA_RUNTIME_DIR"
  scripts/install.sh --dist build/dist "$app"
  cp packaging/qzdebug.ini "$app/qzdebug.ini"
  trace="$app/$(sed -n 's/^debuglog=//p' packaging/qzdebug.ini)"
}

# The log host is started here, before the service, so that no early trace is lost while it
# comes up; the service then finds it running and leaves it be.
step_start_loghost() {
  "$app/LogHost" &
  helpers+=($!)
  for _ in $(seq 50); do
    [ -S "$VELMORA_RUNTIME_DIR/pipe/Log_ServerNamePipe" ] && break
    sleep 0.1
  done
}

# The reference backend on 127.0.0.1 with a certificate of its own, which the agent trusts
# through "CAFile"; its lines (report, verdict) are printed as they come.
step_start_backend() {
  mkdir -p "$demo/backend"
  rm -f "$demo/backend/port"
  "$app/velmora-backend" --data "$demo/backend/reports.jsonl" --port-file "$demo/backend/port" \
    > >(sed -u 's/^/[backend] /') 2>&1 &
  helpers+=($!)
  for _ in $(seq 100); do
    [ -s "$demo/backend/port" ] && break
    sleep 0.1
  done
  [ -s "$demo/backend/port" ] || { echo "demo.sh: the reference backend did not start" >&2; exit 1; }
  backend_port="$(cat "$demo/backend/port")"
}

# The packet driver's stand-in serves the frames of a bot's IRC session that the project
# generates: a DNS lookup of the server, registration, and two dot-commands from the server.
step_start_driver() {
  "$app/velmora-botsession" "$demo/bot-session.pcap"
  "$app/HVPassthru" --replay "$demo/bot-session.pcap" > >(sed -u 's/^/[driver] /') 2>&1 &
  helpers+=($!)
}

# Everything else keeps its first-run value; the agent reports to the local backend.
step_configure() {
  mkdir -p "$app/Config"
  local ini="$app/Config/Config.ini"
  printf '[Backend Server]\nServer=127.0.0.1\nPort=%s\nCAFile=%s\n' \
    "$backend_port" "$demo/backend/velmora-backend-cert.pem" > "$ini"
}

# Prints the botted flag of the status block and the botted event when they change.
step_watch_status() {
  (
    block="$VELMORA_RUNTIME_DIR/global/KavoRmCallbackMMF"
    event="$VELMORA_RUNTIME_DIR/global/Kavo_Botted_Event"
    botted="" signalled=""
    while sleep 0.2; do
      now="$(od -A n -t d4 -j 36 -N 4 "$block" 2>/dev/null | tr -d ' ')"
      if [ -n "$now" ] && [ "$now" != "$botted" ]; then
        botted="$now"
        echo "[status] Botted = $botted"
      fi
      now="$(head -c 1 "$event" 2>/dev/null || true)"
      if [ "$now" = 1 ] && [ "$signalled" != 1 ]; then
        signalled=1
        echo "[status] the botted event \"Global\\Kavo_Botted_Event\" is set"
      fi
    done
  ) &
  helpers+=($!)
}

# With a desktop at hand the tray shows the service's state beside it and opens the alert window.
step_start_tray() {
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    GDK_BACKEND=x11 "$app/CorvaneTray" &
    helpers+=($!)
  fi
}

step_run_service() {
  cat <<EOF

Velmora runs in $app (Ctrl+C stops it).
  traces         $trace
  configuration  $app/Config/Config.ini
  status block   $VELMORA_RUNTIME_DIR/global/KavoRmCallbackMMF (1064 bytes)
  registry hive  $VELMORA_REGISTRY
  backend        https://127.0.0.1:$backend_port, reports in $demo/backend/reports.jsonl
Within a few seconds the driver's frames are classified, the report is posted, the backend
judges the computer botted, and the service sets Botted = 1. (The botted event is set when the
command service answers "SETTING_GET_ALERTME" with 1.) Try from another shell:
  VELMORA_RUNTIME_DIR=$VELMORA_RUNTIME_DIR VELMORA_REGISTRY=$VELMORA_REGISTRY VELMORA_SESSION=$VELMORA_SESSION \\
    $app/hvproxy-notify http://dangerous.example/ 40

EOF
  # Ctrl+C reaches the service, which ends its run cleanly; the helpers are stopped after it.
  "$app/Corvane" -console || true
  echo "Velmora stopped; the traces are in $trace"
}

step_build
step_install
step_start_loghost
step_start_backend
step_start_driver
step_configure
step_watch_status
step_start_tray
step_run_service
