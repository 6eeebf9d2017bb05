#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the completion function as bash would at a prompt: the words typed
# so far, the word being completed, and the offers it makes.
set -uo pipefail
source "$1"
failures=0

offers() {  # offers EXPECTED COMMAND WORD...
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  if [[ $1 == zentrova-collection ]]; then _zentrova_collection; else _zentrova; fi
  local got="${COMPREPLY[*]}"
  if [[ $got != "$expected" ]]; then
    echo "completing '${COMP_WORDS[*]}': expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/completion.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/games" "$scratch/gadgets"
touch "$scratch/game.txt"

offers "--help --version --dir" zentrova --
offers "--version" torvek --v
offers "/B /BW" zentrova 'C:\' /B
offers "/bw" zentrova 'C:\' /bw
offers "" torvek /s
DOS_DRIVES="C=/srv/dos;a=disk.img" offers "C: C:\\" zentrova C
DOS_DRIVES="C=/srv/dos;a=disk.img" offers "a: a:\\" zentrova a
DOS_DRIVES="" offers "C: C:\\" torvek C
offers "$scratch/gadgets $scratch/game.txt $scratch/games" zentrova --dir "$scratch/ga"
offers "" zentrova --dir "$scratch" x

offers "--json" zentrova-collection --js
offers "--keep-going" zentrova-collection -j 4 --k
offers "--merge" zentrova-collection --me
offers "--resume" zentrova-collection --res
offers "$scratch/gadgets" zentrova-collection --resume "$scratch/gad"
offers "" zentrova-collection -j ""
offers "--max-depth" zentrova-collection --max
offers "" zentrova-collection --temp-budget ""
offers "$scratch/gadgets" zentrova-collection --json "$scratch/gad"
offers "--move-to" zentrova-collection --mo
offers "--copy-to" zentrova-collection --co
offers "$scratch/gadgets $scratch/games" zentrova-collection --move-to "$scratch/ga"
offers "$scratch/gadgets $scratch/games" zentrova-collection --copy-to "$scratch/ga"
offers "/S" zentrova-collection "$scratch" -- /S
offers "/e" zentrova-collection "$scratch" -- /B /e

if [[ $failures -eq 0 ]]; then echo "completion: all cases passed"; fi
exit $((failures > 0))
