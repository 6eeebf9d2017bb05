#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a corpus of real program files for bench_scan: Windows-format
# executables and DLLs, boot loaders and firmware images, taken from Debian
# packages (apt-get download, dpkg -x; nothing is installed). The files are
# laid out under 8.3 names (D000\F00001.DLL ...), so the DOS drive shows every
# one of them and the benchmark knows which host files a scan reads; the
# extension keeps the original one's first three letters.
#
# It also installs vmtouch (Debian package) when missing, for the cold rows.
#
# Usage: bench/make_real_corpus.sh OUT_DIR [MEGABYTES]
#   OUT_DIR            the corpus folder (made anew); OUT_DIR.manifest lists
#                      its files, OUT_DIR-debs keeps the downloaded packages
#   MEGABYTES          stop adding files at about this size (default 700)
set -euo pipefail

out=${1:?usage: make_real_corpus.sh OUT_DIR [MEGABYTES]}
limit_mb=${2:-700}
out=$(realpath -m "$out")
debs="$out-debs"
stage="$out-stage"

# Packages with PE executables and DLLs (the Windows side of the wine
# libraries, installer stubs), boot loaders (syslinux, GRUB images, shim,
# iPXE, memtest86+) and firmware (OVMF, SeaBIOS, QEMU's option ROMs).
packages=(libwine win32-loader nsis syslinux-common syslinux-efi grub-pc-bin grub-efi-amd64-signed
          shim-signed ipxe ipxe-qemu memtest86+ ovmf seabios qemu-system-data u-boot-qemu)

# vmtouch evicts the corpus from the page cache for bench_scan's cold rows.
if ! command -v vmtouch >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -qq vmtouch >/dev/null 2>&1 ||
    { $sudo apt-get update -qq >/dev/null 2>&1 && $sudo apt-get install -y -qq vmtouch >/dev/null 2>&1; } ||
    echo "note: vmtouch could not be installed; bench_scan skips its cold page cache rows"
fi

mkdir -p "$debs"
(
  cd "$debs"
  for p in "${packages[@]}"; do
    ls "${p}"_*.deb >/dev/null 2>&1 && continue
    apt-get download "$p" >/dev/null 2>&1 || {
      apt-get update -qq >/dev/null 2>&1 || true
      apt-get download "$p" >/dev/null 2>&1 || echo "note: package $p could not be downloaded, left out"
    }
  done
)

rm -rf "$stage" "$out"
mkdir -p "$stage" "$out"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$stage"; done

# Program files: anything starting with "MZ" (PE and DOS executables), and
# the boot and firmware images by their usual names.
is_program() {
  case "$1" in
    *.bin|*.BIN|*.efi|*.EFI|*.c32|*.com|*.COM|*.sys|*.SYS|*.rom|*.fd|*.img|*.kpxe|*.kkpxe|*.pxe|*.lkrn|*.0|*.signed|*.exe|*.dll)
      return 0 ;;
  esac
  [ "$(od -An -N2 -c "$1" 2>/dev/null | tr -d " ")" = "MZ" ]
}

extension_of() {
  local base=${1##*/} ext
  ext=${base##*.}
  [ "$ext" = "$base" ] && ext=BIN
  ext=$(printf '%s' "$ext" | tr -cd 'A-Za-z0-9' | tr 'a-z' 'A-Z' | cut -c1-3)
  printf '%s' "${ext:-BIN}"
}

manifest="$out.manifest.tmp"
: >"$manifest"
limit=$((limit_mb * 1000000))
total=0 count=0
while IFS= read -r -d '' file; do
  is_program "$file" || continue
  size=$(stat -c %s "$file")
  [ "$size" -gt 0 ] || continue
  [ $((total + size)) -le "$limit" ] || continue
  dir=$(printf 'D%03d' $((count / 200)))
  mkdir -p "$out/$dir"
  target="$out/$dir/$(printf 'F%05d' "$count").$(extension_of "$file")"
  cp "$file" "$target"
  printf '%s\n' "$target" >>"$manifest"
  total=$((total + size))
  count=$((count + 1))
done < <(find "$stage" -type f -print0 | sort -z)
rm -rf "$stage"
mv "$manifest" "$out.manifest"
echo "real corpus: $count files, $((total / 1000000)) MB in $out"
