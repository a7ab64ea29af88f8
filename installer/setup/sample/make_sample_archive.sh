#!/usr/bin/env bash
# Packs the sample browser as the set-up expects its archive: "lumora.7z"
# (one solid LZMA2 block, executables through BCJ2) holding
#   Lumora-bin\lumora.exe, Lumora-bin\lumora_proxy.exe
#   Lumora-bin\<version>\ with the browser's library, resources, locales,
#   tile logos and companion executables
# inside "lumora.packed.7z" (LZMA), the archive shipped beside setup.exe.
#
#   make_sample_archive.sh --version=a.b.c.d --lumora=<lumora.exe>
#       --stamp=<stamp_version> --out=<folder> [--filler=<folder>]
#       [--keep-inner]
#
# --filler copies a folder's files into the version directory (a browser of
# realistic size for benchmarks); --keep-inner leaves "lumora.7z" in the
# output folder too. Needs 7zz (tools/install-deps.sh).
set -euo pipefail
version=""
lumora=""
stamp=""
out=""
filler=""
keep_inner=0
for argument in "$@"; do
  case "$argument" in
    --version=*) version=${argument#--version=} ;;
    --lumora=*) lumora=${argument#--lumora=} ;;
    --stamp=*) stamp=${argument#--stamp=} ;;
    --out=*) out=${argument#--out=} ;;
    --filler=*) filler=${argument#--filler=} ;;
    --keep-inner) keep_inner=1 ;;
    *) echo "unknown argument: $argument" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ] || [ -z "$lumora" ] || [ -z "$stamp" ] || [ -z "$out" ]; then
  echo "usage: $0 --version=a.b.c.d --lumora=<exe> --stamp=<tool> --out=<dir>" \
       "[--filler=<dir>] [--keep-inner]" >&2
  exit 2
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "version must have four numeric components: $version" >&2
  exit 2
fi
command -v 7zz >/dev/null || { echo "7zz is missing (tools/install-deps.sh)" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sample-archive.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The stamp tool runs on a machine of its own, never the user's.
export WIN32_MACHINE_ROOT="$scratch/machine"

bin="$scratch/Lumora-bin"
dir="$bin/$version"
mkdir -p "$dir/Locales" "$dir/VisualElements"
for exe in lumora.exe lumora_proxy.exe; do
  cp "$lumora" "$bin/$exe"
  chmod 755 "$bin/$exe"
  "$stamp" "$(realpath "$bin/$exe")" "$version"
done
# The companion files are never run by the set-up; their contents only tell
# the versions apart.
for name in lumora.dll lumora_elf.dll lumora_wer.dll eventlog_provider.dll \
            notification_helper.exe elevation_service.exe \
            elevated_tracing_service.exe resources.pak lumora_100_percent.pak \
            icudtl.dat; do
  printf 'QUISK Browser %s: %s\n' "$version" "$name" > "$dir/$name"
done
for locale in en-US de fr ja pt-BR; do
  printf 'QUISK Browser %s locale %s\n' "$version" "$locale" \
    > "$dir/Locales/$locale.pak"
done
for logo in Logo.png SmallLogo.png; do
  printf 'QUISK Browser %s tile %s\n' "$version" "$logo" \
    > "$dir/VisualElements/$logo"
done
if [ -n "$filler" ]; then
  cp -r "$filler/." "$dir/"
fi

(cd "$scratch" && 7zz a -t7z -bd -bso0 -mx=9 -ms=on -mf=BCJ2 -m0=LZMA2 \
   lumora.7z Lumora-bin >/dev/null)
(cd "$scratch" && 7zz a -t7z -bd -bso0 -m0=LZMA -mx=9 lumora.packed.7z \
   lumora.7z >/dev/null)
mkdir -p "$out"
mv "$scratch/lumora.packed.7z" "$out/lumora.packed.7z"
if [ "$keep_inner" = 1 ]; then
  mv "$scratch/lumora.7z" "$out/lumora.7z"
fi
