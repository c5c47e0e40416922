#!/usr/bin/env bash
# Writes the registry values a fresh agent needs into the registry stand-in (VL_ROOT and
# VL_REGISTRY_DIR are honoured): the passphrase of the server's encrypted values in the
# root-only Secrets key, the command pipe's stop text in the root-only CommandPipe key (the
# installer helper sends it to stop the service) and, when given, the management server's address.
#
#   scripts/install-agent.sh [--server-host URL] [--vlreg PATH]
set -euo pipefail
cd "$(dirname "$0")/.."

server_host=""
vlreg=""
while [ $# -gt 0 ]; do
  case "$1" in
    --server-host) server_host="$2"; shift 2 ;;
    --vlreg) vlreg="$2"; shift 2 ;;
    *) echo "usage: $0 [--server-host URL] [--vlreg PATH]" >&2; exit 2 ;;
  esac
done
if [ -z "$vlreg" ]; then
  for candidate in build/release/tools/vlreg/vlreg build/asan/tools/vlreg/vlreg; do
    [ -x "$candidate" ] && vlreg="$candidate" && break
  done
fi
[ -n "$vlreg" ] || { echo "vlreg not found: build it or pass --vlreg" >&2; exit 1; }

agent='HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Velmora Agent'
# The server encrypts secret settings under this passphrase; it is shared with the server.
"$vlreg" set --root-only "$agent\\Secrets" ValuePassphrase REG_SZ 'qz4871#lop&vandal'
# The text that stops the service through the command pipe; installer and service share it.
"$vlreg" set --root-only "$agent\\CommandPipe" StopText REG_SZ 'khupvik:iqjnrwsv'
if [ -n "$server_host" ]; then
  "$vlreg" set "$agent" ServerHost REG_SZ "$server_host"
fi
