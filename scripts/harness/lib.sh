# Shared by scripts/test (one PulseAudio daemon for the whole run) and
# scripts/harness/run-test (a display, a session bus and a keyring per test).
#
# Every service runs in a session of its own, so teardown can kill whatever it
# forked. Teardown is the caller's EXIT trap; a watchdog outside the process tree
# covers the case where the caller is SIGKILLed (ctest does that on a time-out).

TAVI_H_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib.sh
TAVI_H_DIR=""
TAVI_H_PIDS=()   # service process ids (to wait for), in start order
TAVI_H_SIDS=()   # their session ids (to stop), in the same order
TAVI_H_MAIN=""   # the command under test (or ctest), in its own session too
TAVI_H_MAIN_SID=""
TAVI_H_START_TIMEOUT=20   # seconds; a loaded two-core machine needs ~2 s for all of them
TAVI_H_STOP_TIMEOUT=2     # seconds between TERM and KILL
TAVI_H_MIC_RATE=48000

tavi_h_log() { echo "harness: $*" >&2; }

# tavi_h_init PARENT PREFIX: creates the run directory (private home, XDG dirs,
# 0700 runtime dir, logs) and starts the watchdog.
tavi_h_init() {
  mkdir -p "$1"
  TAVI_H_DIR=$(mktemp -d "$1/$2.XXXXXX")
  mkdir -p "$TAVI_H_DIR"/{home,runtime,config,data,cache,state,tmp,logs}
  chmod 700 "$TAVI_H_DIR" "$TAVI_H_DIR/runtime"
  : >"$TAVI_H_DIR/.groups"
  # The watchdog reads a pipe whose only writer is this shell (every child is
  # started with fd 9 closed), so it sees EOF exactly when this shell is gone.
  # setsid -f detaches it from the process tree a time-out kill walks.
  exec 9> >(exec setsid -f bash "$TAVI_H_LIB" --watchdog "$TAVI_H_DIR" >/dev/null 2>&1)
}

# Private home and XDG dirs; nothing of the caller's desktop session leaks in
# (display, buses, sound server, keyring, Qt platform, the app's TAVI_* overrides).
tavi_h_isolate_env() {
  local d=$TAVI_H_DIR v
  export HOME=$d/home XDG_RUNTIME_DIR=$d/runtime TMPDIR=$d/tmp \
    XDG_CONFIG_HOME=$d/config XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache XDG_STATE_HOME=$d/state
  unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET XAUTHORITY \
    DBUS_SESSION_BUS_ADDRESS DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE \
    PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_COOKIE PULSE_CLIENTCONFIG PULSE_RUNTIME_PATH \
    PULSE_STATE_PATH PULSE_PROP PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR \
    GNOME_KEYRING_CONTROL SSH_AUTH_SOCK GPG_AGENT_INFO SESSION_MANAGER \
    XDG_SESSION_TYPE XDG_SESSION_DESKTOP XDG_CURRENT_DESKTOP XDG_SESSION_ID XDG_SEAT XDG_VTNR \
    DESKTOP_SESSION KDE_FULL_SESSION KDE_SESSION_VERSION GNOME_DESKTOP_SESSION_ID \
    QT_QPA_PLATFORM QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS \
    QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING QT_FONT_DPI QT_IM_MODULE \
    QT_LOGGING_RULES QT_LOGGING_CONF QT_MESSAGE_PATTERN QT_FATAL_WARNINGS XDG_CONFIG_DIRS \
    XMODIFIERS GTK_IM_MODULE GDK_BACKEND
  for v in $(compgen -e TAVI_ || true); do
    unset "$v"
  done
  # One locale everywhere, so text the tests compare does not depend on the machine.
  for v in $(compgen -e LC_ || true); do
    unset "$v"
  done
  unset LANGUAGE
  export LANG=C.UTF-8 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
}

# tavi_h_setsid SIDFILE CMD...: runs CMD as the leader of a new session and writes
# that session's id to SIDFILE first. setsid forks when its caller leads a process
# group (as under job control), so the id is taken from inside the session rather
# than assumed to be $!; -w keeps $! alive until CMD ends and passes on its status.
tavi_h_setsid() {
  local sidfile=$1
  shift
  setsid -w bash -c 'echo "$$" >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@"' "$sidfile" "$@"
}

# tavi_h_read_sid SIDFILE PID: the session id once the new session has written it,
# or nothing when PID ended first.
tavi_h_read_sid() {
  local sidfile=$1 pid=$2 deadline=$((SECONDS + TAVI_H_START_TIMEOUT))
  until [[ -s $sidfile ]]; do
    tavi_h_running "$pid" || return 1
    ((SECONDS < deadline)) || return 1
    sleep 0.01
  done
  cat "$sidfile"
}

# tavi_h_spawn NAME STDIN CMD...: starts a service in a session of its own with its
# output in logs/NAME.log. Redirections on the call (e.g. 3>file) reach the service.
tavi_h_spawn() {
  local name=$1 in=$2 sidfile sid
  shift 2
  sidfile=$TAVI_H_DIR/.sid.$name.${#TAVI_H_PIDS[@]}
  tavi_h_setsid "$sidfile" "$@" <"$in" >>"$TAVI_H_DIR/logs/$name.log" 2>&1 9>&- &
  TAVI_H_PIDS+=("$!")
  sid=$(tavi_h_read_sid "$sidfile" "$!") || sid=""
  TAVI_H_SIDS+=("$sid")
  [[ -n $sid ]] && echo "$sid $name" >>"$TAVI_H_DIR/.groups"
  return 0
}

# tavi_h_run_main CMD...: starts the command under test in its own session, with
# this shell's stdout/stderr, and returns its exit status. It runs as a background
# job so that a TERM or INT reaches our trap at once instead of after the command.
tavi_h_run_main() {
  local rc=0 sidfile=$TAVI_H_DIR/.sid.main
  tavi_h_setsid "$sidfile" "$@" 9>&- &
  TAVI_H_MAIN=$!
  TAVI_H_MAIN_SID=$(tavi_h_read_sid "$sidfile" "$TAVI_H_MAIN") || TAVI_H_MAIN_SID=""
  [[ -n $TAVI_H_MAIN_SID ]] &&
    echo "$TAVI_H_MAIN_SID main ${TAVI_H_MAIN_STOP_TIMEOUT:-$TAVI_H_STOP_TIMEOUT}" >>"$TAVI_H_DIR/.groups"
  wait "$TAVI_H_MAIN" || rc=$?
  return "$rc"
}

# Alive and not a zombie (exited children stay zombies until we wait for them).
tavi_h_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != [ZX] ]]
}

# tavi_h_wait_ready NAME PID CMD...: polls CMD until it succeeds; fails when the
# service exits or does not come up in time.
tavi_h_wait_ready() {
  local name=$1 pid=$2 deadline=$((SECONDS + TAVI_H_START_TIMEOUT))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if ! tavi_h_running "$pid"; then
      tavi_h_log "$name exited during start-up"
      return 1
    fi
    if ((SECONDS >= deadline)); then
      tavi_h_log "$name did not come up within ${TAVI_H_START_TIMEOUT} s"
      return 1
    fi
    sleep 0.02
  done
}

tavi_h_has_line() { [[ -s $1 ]] && [[ $(tail -c 1 "$1") == "" ]]; }

# tavi_h_stop_session SID: TERM the whole session, KILL what is left after the
# timeout. Zombies waiting for a reaper do not count as alive.
tavi_h_stop_session() {
  local sid=$1 timeout=${2:-$TAVI_H_STOP_TIMEOUT} i
  [[ $sid =~ ^[1-9][0-9]*$ ]] || return 0
  pkill -TERM -s "$sid" 2>/dev/null || return 0
  pkill -CONT -s "$sid" 2>/dev/null
  for ((i = 0; i < timeout * 50; i++)); do
    pgrep -s "$sid" -r D,R,S,T,t >/dev/null 2>&1 || return 0
    sleep 0.02
  done
  tavi_h_log "session $sid ignored TERM for ${timeout} s; killing it"
  pkill -KILL -s "$sid" 2>/dev/null
  return 0
}

# Private X server. -displayfd makes Xvfb choose a free display and write its
# number once it accepts clients; no guessing and no lock-file races.
tavi_h_start_xvfb() {
  local f=$TAVI_H_DIR/xvfb.display n
  : >"$f"
  tavi_h_spawn xvfb /dev/null Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$f"
  tavi_h_wait_ready Xvfb "${TAVI_H_PIDS[-1]}" tavi_h_has_line "$f" || return 1
  read -r n <"$f"
  export DISPLAY=:$n
}

# Private session bus. Its configuration has no service directories, so nothing is
# ever activated on it: a test that asks for a name nobody owns gets an error at
# once, instead of a locked keyring whose password prompt hangs on the Xvfb screen.
tavi_h_start_dbus() {
  local d=$TAVI_H_DIR
  cat >"$d/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$d/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  : >"$d/bus.address"
  tavi_h_spawn dbus-daemon /dev/null \
    dbus-daemon --config-file="$d/bus.conf" --nofork --nopidfile --print-address=3 3>"$d/bus.address"
  tavi_h_wait_ready dbus-daemon "${TAVI_H_PIDS[-1]}" tavi_h_has_line "$d/bus.address" || return 1
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$d/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

tavi_h_name_has_owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true
}

# gnome-keyring on the session bus, its login collection created and unlocked with
# TAVI_TEST_KEYRING_PASSWORD. Started before anything asks for the Secret Service.
tavi_h_start_keyring() {
  local d=$TAVI_H_DIR pw
  pw=tavi-test-$RANDOM$RANDOM
  (umask 077 && printf '%s' "$pw" >"$d/keyring.password")
  tavi_h_spawn gnome-keyring "$d/keyring.password" \
    gnome-keyring-daemon --foreground --unlock --components=secrets
  tavi_h_wait_ready gnome-keyring "${TAVI_H_PIDS[-1]}" tavi_h_name_has_owner org.freedesktop.secrets || return 1
  export TAVI_TEST_KEYRING_PASSWORD=$pw
}

# PulseAudio with a null sink (the default sink) and a virtual microphone (the
# default source): a pipe source reading s16le mono 48 kHz from a FIFO.
#
# The daemon holds the FIFO open read-write, so writers may open and close it at
# any time (O_WRONLY|O_NONBLOCK never fails with ENXIO) and it never sees EOF. It
# reads the FIFO only while something records from the source; until then writes
# queue up in the pipe (64 KiB, ~0.68 s) and then fail with EAGAIN. While recording
# it forwards data as fast as it arrives: the writer must pace itself.
tavi_h_start_pulse() {
  local p=$TAVI_H_DIR/pulse
  mkdir -p "$p/runtime" "$p/state"
  chmod 700 "$p" "$p/runtime" "$p/state"
  cat >"$p/default.pa" <<EOF
load-module module-native-protocol-unix socket=$p/native auth-anonymous=1
load-module module-null-sink sink_name=tavi_test_sink sink_properties=device.description=TaviTestSink
load-module module-pipe-source source_name=tavi_test_mic file=$p/mic.fifo format=s16le rate=$TAVI_H_MIC_RATE channels=1 source_properties=device.description=TaviTestMicrophone
set-default-sink tavi_test_sink
set-default-source tavi_test_mic
EOF
  echo "autospawn = no" >"$p/client.conf"
  # Runs as root too (it only warns); a private runtime and state path and no pid
  # file keep it from meeting any other instance.
  tavi_h_spawn pulseaudio /dev/null env PULSE_RUNTIME_PATH="$p/runtime" PULSE_STATE_PATH="$p/state" \
    pulseaudio -n -F "$p/default.pa" --daemonize=no --system=false --exit-idle-time=-1 \
    --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr
  export PULSE_SERVER=unix:$p/native PULSE_CLIENTCONFIG=$p/client.conf
  tavi_h_wait_ready pulseaudio "${TAVI_H_PIDS[-1]}" pactl info || return 1
  pactl list short modules | cut -f 1 >"$p/modules.baseline"
  export TAVI_TEST_MIC_FIFO=$p/mic.fifo TAVI_TEST_MIC_RATE=$TAVI_H_MIC_RATE \
    TAVI_TEST_MIC_SOURCE=tavi_test_mic TAVI_TEST_SINK=tavi_test_sink
}

# Puts a shared daemon back the way tavi_h_start_pulse left it, so one audio test
# never sees what the previous one did: extra modules unloaded, defaults, volumes
# and mutes reset, and whatever a writer left queued in the FIFO discarded.
tavi_h_reset_pulse() {
  local p=${PULSE_SERVER#unix:} m
  p=${p%/native}
  if ! pactl info >/dev/null 2>&1; then
    tavi_h_log "the run's PulseAudio at $PULSE_SERVER does not answer"
    return 1
  fi
  if [[ -f $p/modules.baseline ]]; then
    for m in $(pactl list short modules | cut -f 1); do
      grep -qx "$m" "$p/modules.baseline" || pactl unload-module "$m" 2>/dev/null || true
    done
  fi
  pactl set-default-sink "$TAVI_TEST_SINK" &&
    pactl set-default-source "$TAVI_TEST_MIC_SOURCE" &&
    pactl set-sink-mute "$TAVI_TEST_SINK" 0 &&
    pactl set-sink-volume "$TAVI_TEST_SINK" 100% &&
    pactl set-source-mute "$TAVI_TEST_MIC_SOURCE" 0 &&
    pactl set-source-volume "$TAVI_TEST_MIC_SOURCE" 100% || {
    tavi_h_log "could not reset the run's PulseAudio"
    return 1
  }
  dd if="$TAVI_TEST_MIC_FIFO" iflag=nonblock of=/dev/null bs=1M status=none 2>/dev/null || true
}

tavi_h_print_logs() {
  local f
  for f in "$TAVI_H_DIR"/logs/*.log; do
    [[ -s $f ]] || continue
    echo "----- last lines of $(basename "$f" .log)'s log -----" >&2
    tail -n 25 "$f" >&2
  done
}

# EXIT trap. Stops the command under test, then the services in reverse order,
# prints the service logs when RC is not 0, removes the run directory unless
# KEEP_RUN_DIR=1, and exits with RC.
tavi_h_teardown() {
  local rc=$1 i
  trap '' INT TERM HUP
  set +e
  if [[ -n $TAVI_H_MAIN ]]; then
    tavi_h_stop_session "$TAVI_H_MAIN_SID" "${TAVI_H_MAIN_STOP_TIMEOUT:-$TAVI_H_STOP_TIMEOUT}"
    wait "$TAVI_H_MAIN" 2>/dev/null
  fi
  for ((i = ${#TAVI_H_PIDS[@]} - 1; i >= 0; i--)); do
    tavi_h_stop_session "${TAVI_H_SIDS[i]}"
    wait "${TAVI_H_PIDS[i]}" 2>/dev/null
  done
  if [[ -n $TAVI_H_DIR && -d $TAVI_H_DIR ]]; then
    ((rc == 0)) || tavi_h_print_logs
    if [[ ${KEEP_RUN_DIR:-} == 1 ]]; then
      touch "$TAVI_H_DIR/.done"
      tavi_h_log "kept $TAVI_H_DIR"
    else
      rm -rf "$TAVI_H_DIR"
    fi
  fi
  exec 9>&-
  exit "$rc"
}

# tavi_h_install_traps: a signal ends the script with 128+n, which runs teardown.
tavi_h_install_traps() {
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'tavi_h_teardown $?' EXIT
}

# Watchdog: runs when the shell that owned DIR is gone without tearing down.
tavi_h_watchdog() {
  local dir=$1 sid name timeout
  cat >/dev/null
  [[ -d $dir && ! -e $dir/.done ]] || return 0
  if [[ -f $dir/.groups ]]; then
    tac "$dir/.groups" | while read -r sid name timeout; do
      tavi_h_stop_session "$sid" "${timeout:-$TAVI_H_STOP_TIMEOUT}"
    done
  fi
  if [[ ${KEEP_RUN_DIR:-} == 1 ]]; then
    touch "$dir/.done"
  else
    rm -rf "$dir"
  fi
}

if [[ ${BASH_SOURCE[0]} == "$0" && ${1:-} == --watchdog ]]; then
  tavi_h_watchdog "$2"
  exit 0
fi
