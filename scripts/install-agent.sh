#!/usr/bin/env bash
# The install step: writes what a fresh agent needs into the registry stand-in and the agent's
# root (VL_ROOT and VL_REGISTRY_DIR are honoured), as the installer package would:
#  - the root-only secrets: the passphrase of the server's encrypted values and the command
#    pipe's stop text (the installer helper sends it to stop the service);
#  - with --install-folder: "Application Path", "Version", "Build", the machine-wide names of a
#    user's environment ($VL_ROOT/etc/vlagent/environment);
#  - with --server-host: "ServerHost"; with --scan-path: the diagnostic "ScanPath" (the scans
#    cover that folder only instead of the fixed drives); with --log-level: the diagnostic
#    "LogLevel" (the service logs at least that much; without it and before a policy names a
#    level, it logs everything, DEBUG);
#  - with --driver: the driver services "VlDriver" (the stand-in driver holding every program
#    start and module load of the machine, system start, its log <install>/vl_logs/VlDriver.log,
#    restarted by its failure actions as Keelhold is) and "VlDriverHelper" (demand start);
#    with --watch DIR instead, VlDriver holds only the starts below DIR (for tests);
#  - with --start-service: creates the service "Keelhold" (setup option c) and starts it (s).
# Running it again changes nothing that is already in place; what an earlier install left out
# (VlDriver's failure actions, its log) is added.
#
#   scripts/install-agent.sh [--install-folder DIR] [--server-host URL] [--scan-path DIR]
#                            [--log-level DEBUG|INFO|WARN|ERROR] [--driver | --watch DIR]
#                            [--start-service] [--vlreg PATH] [--vlsc PATH]
set -euo pipefail
cd "$(dirname "$0")/.."

install_folder="" server_host="" scan_path="" log_level="" driver=0 watch="" start_service=0 vlreg="" vlsc=""
while [ $# -gt 0 ]; do
  case "$1" in
    --install-folder) install_folder="$2"; shift 2 ;;
    --server-host) server_host="$2"; shift 2 ;;
    --scan-path) scan_path="$2"; shift 2 ;;
    --log-level)
      case "$2" in DEBUG|INFO|WARN|ERROR) log_level="$2" ;; *) echo "--log-level takes DEBUG, INFO, WARN or ERROR" >&2; exit 2 ;; esac
      shift 2 ;;
    --driver) driver=1; shift ;;
    --watch) driver=1; watch="$2"; shift 2 ;;
    --start-service) start_service=1; shift ;;
    --vlreg) vlreg="$2"; shift 2 ;;
    --vlsc) vlsc="$2"; shift 2 ;;
    *) echo "usage: $0 [--install-folder DIR] [--server-host URL] [--scan-path DIR] [--log-level LEVEL] [--driver | --watch DIR]" \
            "[--start-service] [--vlreg PATH] [--vlsc PATH]" >&2; exit 2 ;;
  esac
done

# A tool from the install folder's tools/, else from a build tree.
find_tool() {
  local name="$1" candidate
  for candidate in "${install_folder:+$install_folder/tools/$name}" "build/run/tools/$name/$name" \
                   "build/asan/tools/$name/$name"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  echo "$name not found: build it, or give --install-folder or --$name" >&2
  return 1
}
[ -n "$vlreg" ] || vlreg=$(find_tool vlreg)

agent='HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Velmora Agent'
# The server encrypts secret settings under this passphrase; it is shared with the server.
"$vlreg" set --root-only "$agent\\Secrets" ValuePassphrase REG_SZ 'qz4871#lop&vandal'
# The text that stops the service through the command pipe; installer and service share it.
"$vlreg" set --root-only "$agent\\CommandPipe" StopText REG_SZ 'khupvik:iqjnrwsv'
[ -n "$server_host" ] && "$vlreg" set "$agent" ServerHost REG_SZ "$server_host"
[ -n "$scan_path" ] && "$vlreg" set "$agent\\Trakel" ScanPath REG_SZ "$(realpath "$scan_path")"
[ -n "$log_level" ] && "$vlreg" set "$agent\\Trakel" LogLevel REG_SZ "$log_level"

if [ -n "$install_folder" ]; then
  install_folder=$(realpath "$install_folder")
  [ -x "$install_folder/vl_bin/Keelhold.exe" ] || { echo "no vl_bin/Keelhold.exe in $install_folder" >&2; exit 1; }
  version=$(sed -n 's/^project(VlAgent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  build=$(git rev-parse --short HEAD 2>/dev/null || echo local)
  "$vlreg" set "$agent" "Application Path" REG_SZ "$install_folder"
  "$vlreg" set "$agent" Version REG_SZ "$version"
  "$vlreg" set "$agent" Build REG_SZ "$build"

  # Root-owned and not writable by others, or the agent ignores it and takes the defaults.
  environment="${VL_ROOT:-/}/etc/vlagent/environment"
  mkdir -p "$(dirname "$environment")"
  cat > "$environment.tmp" <<'EOF'
# The machine-wide names of a user's environment, as the agent judges path rules with them.
SystemDrive=C:
SystemRoot=C:\usr
windir=C:\usr
ProgramFiles=C:\opt
ProgramData=C:\var\lib
TEMP=C:\tmp
TMP=C:\tmp
EOF
  chmod 0644 "$environment.tmp"
  mv "$environment.tmp" "$environment"
fi

[ -n "$vlsc" ] || { [ "$driver" -eq 0 ] && [ "$start_service" -eq 0 ]; } || vlsc=$(find_tool vlsc)
# Creates a service unless it exists.
create_service() {
  local name="$1"; shift
  "$vlsc" query "$name" >/dev/null 2>&1 && return 0
  "$vlsc" create "$name" "$@"
}
if [ "$driver" -eq 1 ]; then
  [ -n "$install_folder" ] || { echo "--driver and --watch need --install-folder (the driver is staged there)" >&2; exit 2; }
  image="\"$install_folder/tools/vldriver\""
  [ -z "$watch" ] || image="$image --watch \"$(realpath "$watch")\""
  # The supervisor gives a driver no output of its own: its warnings go to its own log.
  mkdir -p "$install_folder/vl_logs"
  image="$image --log \"$install_folder/vl_logs/VlDriver.log\""
  create_service VlDriver --type kernel --start system --image "$image" --display "VlDriver"
  # As Keelhold's: three restarts without delay, the count never reset (the supervisor waits
  # 10 s before restarting a driver that failed within 10 s of its start). A crashed driver
  # that stayed down would leave the machine to polling, which misses short-lived programs.
  if [ -z "$("$vlsc" qfailure VlDriver | sed -n 's/^ACTIONS *//p')" ]; then
    "$vlsc" failure VlDriver --reset 0 --actions restart/0/restart/0/restart/0
  fi
  # A driver registered by an earlier install (one folder only) holds the machine from its next
  # start on; a running one keeps what it holds until it is stopped.
  services='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services'
  if [ "$("$vlreg" get "$services\VlDriver" ImagePath 2>/dev/null)" != "$image" ]; then
    "$vlreg" set "$services\VlDriver" ImagePath REG_EXPAND_SZ "$image"
    "$vlsc" query VlDriver | grep -qx 'STATE RUNNING' &&
      echo "VlDriver runs with its earlier command line until it is stopped (bash scripts/run.sh --stop)" >&2
  fi
  # Only its entry is needed: the driver adapter changes both start types when it turns on.
  create_service VlDriverHelper --type kernel --start demand \
    --image "\"$install_folder/tools/vldriver\" --help" --display "VlDriverHelper"
fi

if [ "$start_service" -eq 1 ]; then
  [ -n "$install_folder" ] || { echo "--start-service needs --install-folder" >&2; exit 2; }
  keelhold="$install_folder/vl_bin/Keelhold.exe"
  if ! "$vlsc" query Keelhold >/dev/null 2>&1; then
    "$keelhold" --mode SVC --c "$keelhold"
  fi
  if ! "$vlsc" query Keelhold | grep -qx 'STATE RUNNING'; then
    "$keelhold" --mode SVC --s
  fi
fi
