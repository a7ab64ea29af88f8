#!/usr/bin/env bash
# Installs the sample browser with setup.exe as a per-user install on this
# machine's Windows stand-in (the machine root in $WIN32_MACHINE_ROOT, by
# default ~/.local/share/win32-machine) and shows what was installed: the
# files under the installation directory and the product's registry values.
#
# It installs the missing packages and builds first (tools/build.sh). The
# first run installs the sample version packed beside setup.exe; every later
# run updates the installation in place to a newer sample version (the
# installed version with its last component raised by one) and says so.
#
# It takes tools/build.sh's settings (BUILD_TYPE, COMPILER, SANITIZE, ...)
# and runs the programs of the folder that those settings build:
#
#   tools/run.sh
#   BUILD_TYPE=Release tools/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=tools/build_config.sh
source tools/build_config.sh

tools/build.sh
out="$root/$out_dir"
setup_dir="$out/installer/setup"
setup="$setup_dir/setup.exe"
show="$setup_dir/show_install"
if [ ! -x "$setup" ]; then
  echo "run.sh: $setup was not built" >&2
  exit 1
fi

installed=$("$show" --user-level --installed-version || true)
setup_args=(--verbose-logging)
scratch=""
if [ -z "$installed" ]; then
  echo "== Installing the sample browser (per user)"
else
  IFS=. read -r a b c d <<<"$installed"
  newer="$a.$b.$c.$((10#$d + 1))"
  echo "== Updating the installed sample browser $installed to $newer (per user)"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/run-sample.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  installer/setup/sample/make_sample_archive.sh --version="$newer" \
    --lumora="$setup_dir/sample/lumora.exe" \
    --stamp="$setup_dir/sample/sample_stamp_version" --out="$scratch"
  # The set-up takes Windows paths; the host's "/" is drive Z:.
  setup_args+=("--install-archive=Z:${scratch//\//\\}\\lumora.packed.7z")
fi

status=0
"$setup" "${setup_args[@]}" || status=$?
echo "== setup.exe exited with $status"
echo
"$show" --user-level || true
exit "$status"
