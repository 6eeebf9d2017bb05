#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the kit as a user or a package would (with --strip, as packaging
# tools do) and checks that torvek's closing texts still carry the size and
# checksums of the installed zentrova. Arguments: the build folder.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kit-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --strip >/dev/null

bin=$prefix/bin
results=$(cd "$bin" && DOS_DRIVES="C=$bin" ./torvek ZENTROVA 2>"$prefix/closing.txt")
size=$(stat -c %s "$bin/zentrova")
checks=$(sed -n 2p <<<"$results" | tr -d '\r' | sed 's/CRC16/CRC/')  # the list form's lines end in CR LF
reference_size=$(grep -o 'File size for Zentrova (2.24)  [0-9]* Bytes' "$prefix/closing.txt")
reference_checks=$(grep -A1 'File size for Zentrova' "$prefix/closing.txt" | tail -n 1)
status=0
if [[ $reference_size != "File size for Zentrova (2.24)  $size Bytes" ]]; then
  echo "installed zentrova has $size bytes; torvek's reference: $reference_size"
  status=1
fi
if [[ $reference_checks != "$checks" ]]; then
  echo "installed zentrova: [$checks]; torvek's reference: [$reference_checks]"
  status=1
fi
for file in bin/zentrova-collection share/zentrova/BAIT.EXE share/man/man1/zentrova.1.gz share/man/man1/torvek.1.gz \
            share/man/man1/zentrova-collection.1.gz share/bash-completion/completions/zentrova-collection \
            share/bash-completion/completions/zentrova; do
  [[ -f $prefix/$file ]] || { echo "not installed: $file"; status=1; }
done
# The pages were filled in with this install's prefix: what they name is here.
"$(dirname "$0")/../package/check_man_page_paths" "" "$prefix" || status=1
[[ $status -eq 0 ]] && echo "installed zentrova matches torvek's reference"
exit $status
