#!/bin/sh
# Installs the Lumbra plugin for Quarn from an exported bundle or a grellix checkout by
# running `grellix quarn plugin install`. The installed hint names the grellix found here.
#
#   sh scripts/install_plugin.sh [--grellix-bin PATH] [--quarn-home DIR]

RELEASES_URL="https://downloads.velmar.com/grellix/releases"
SOURCE_URL="https://source.velmar.com/velmar/grellix"

script_dir=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 2
plugin_root=$(dirname -- "$script_dir")

usage() {
  cat <<'USAGE'
Usage: sh scripts/install_plugin.sh [--grellix-bin PATH] [--quarn-home DIR]

Runs `grellix quarn plugin install` (with --quarn-home DIR when given) using the grellix
named by --grellix-bin, else GRELLIX_BIN, else a grellix next to the plugin, else PATH.
USAGE
}

attempts=""
note() {
  attempts="${attempts}
  - $1"
}

is_exec_file() {
  [ -f "$1" ] && [ -x "$1" ]
}

# Owned by the user or by root, in a directory that not everyone can write.
trusted_place() {
  [ -n "$(find "$1" -prune \( -user "$(id -u)" -o -user 0 \) -print 2>/dev/null)" ] &&
    [ -z "$(find "$(dirname -- "$1")" -prune -perm -0002 -print 2>/dev/null)" ]
}

try_adjacent() {
  [ -n "$grellix_bin" ] && return 0
  if ! is_exec_file "$1"; then
    note "$1 (not found)"
  elif ! trusted_place "$1"; then
    note "$1 (skipped: owned by another user or in a world-writable directory)"
  else
    grellix_bin=$1
  fi
}

grellix_bin=""
explicit_bin=""
quarn_home=""
have_quarn_home=0

while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --grellix-bin | --quarn-home)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "install_plugin.sh: $1 requires a value" >&2
        exit 2
      fi
      if [ "$1" = "--grellix-bin" ]; then
        explicit_bin=$2
      else
        quarn_home=$2
        have_quarn_home=1
      fi
      shift 2
      ;;
    *)
      echo "install_plugin.sh: unknown argument: $1" >&2
      usage >&2
      exit 2
      ;;
  esac
done

# A path given on purpose is used or the call fails: nothing else is run in its place.
if [ -n "$explicit_bin" ]; then
  if ! is_exec_file "$explicit_bin"; then
    echo "install_plugin.sh: --grellix-bin $explicit_bin is not an executable file" >&2
    exit 2
  fi
  grellix_bin=$explicit_bin
fi

if [ -z "$grellix_bin" ]; then
  if [ -n "${GRELLIX_BIN-}" ]; then
    if is_exec_file "$GRELLIX_BIN"; then
      grellix_bin=$GRELLIX_BIN
    else
      note "GRELLIX_BIN=$GRELLIX_BIN (not an executable file)"
    fi
  else
    note "GRELLIX_BIN (not set)"
  fi
fi

for candidate in grellix grellix.exe bin/grellix bin/grellix.exe; do
  try_adjacent "$plugin_root/$candidate"
done
case "$plugin_root" in
  */src/plugins/lumbra)
    checkout=${plugin_root%/src/plugins/lumbra}
    try_adjacent "$checkout/build/release/grellix"
    try_adjacent "$checkout/build/ci/grellix"
    ;;
esac

if [ -z "$grellix_bin" ]; then
  for name in grellix grellix.exe; do
    if found=$(command -v "$name" 2>/dev/null) && [ -n "$found" ]; then
      grellix_bin=$found
      break
    fi
    note "$name on PATH (not found)"
  done
fi

if [ -z "$grellix_bin" ]; then
  cat >&2 <<EOT
install_plugin.sh: the grellix program was not found.
Tried:${attempts}
Next steps:
  - download a release for your platform: ${RELEASES_URL}
  - or build it from source: ${SOURCE_URL} (make build gives build/release/grellix)
  - then rerun with --grellix-bin /path/to/grellix or GRELLIX_BIN=/path/to/grellix
Executable names: grellix (macOS, Linux), grellix.exe (Windows).
This script never downloads, clones or runs remote binaries by itself.
EOT
  exit 2
fi

# A bare name was checked in the current directory; exec would look it up on PATH instead.
case "$grellix_bin" in
  */*) ;;
  *) grellix_bin=./$grellix_bin ;;
esac

if [ "$have_quarn_home" -eq 1 ]; then
  exec "$grellix_bin" quarn plugin install --quarn-home "$quarn_home"
fi
exec "$grellix_bin" quarn plugin install
