# SPDX-License-Identifier: MIT
# Bash completion for zentrova and torvek: the host options as the first
# word, the scanner's DOS options in the case the user began with, the drive
# letters that DOS_DRIVES maps (C: when it is not set), and host folders and
# files (disk images, archives, CD images) after --dir.

_zentrova_drive_letters() {
  local table=${DOS_DRIVES:-C=.} entry letters=()
  local IFS=';'
  for entry in $table; do
    [[ $entry == [A-Za-z]=* ]] && letters+=("${entry:0:1}")
  done
  printf '%s\n' "${letters[@]^^}"
}

_zentrova() {
  local cur=${COMP_WORDS[COMP_CWORD]} command=${COMP_WORDS[0]##*/}
  COMPREPLY=()

  if [[ $COMP_CWORD -ge 2 && ${COMP_WORDS[1]} == --dir ]]; then
    [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -f -- "$cur"))
    return 0
  fi
  if [[ $COMP_CWORD -eq 1 && $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--help --version --dir' -- "$cur"))
    return 0
  fi

  local options=""
  if [[ $command == zentrova* ]]; then
    options='/A /B /BW /D /E /F /H /L /M /P /S'
    [[ $cur == /[a-z]* ]] && options=${options,,}
  fi
  if [[ $cur == /* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
  fi
  if [[ -z $cur || $cur == [A-Za-z] || $cur == [A-Za-z]: ]]; then
    # Filtered by hand: compgen -W would read the backslash of "C:\" as an
    # escape.
    local letter word
    for letter in $(_zentrova_drive_letters); do
      [[ $cur == [a-z]* ]] && letter=${letter,,}
      for word in "$letter:" "$letter:\\"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
      done
    done
    [[ -z $cur ]] && COMPREPLY+=($options)
  fi
  return 0
}

# zentrova-collection is a host program: its options, a number after -j,
# files after --json, --items, --scanner and --resume, host paths elsewhere; after
# "--" the scanner's options.
_zentrova_collection() {
  local cur=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]} k
  COMPREPLY=()
  for ((k = 1; k < COMP_CWORD; k++)); do
    if [[ ${COMP_WORDS[k]} == -- ]]; then
      local options='/A /B /BW /D /E /F /H /L /M /P /S'
      [[ $cur == /[a-z]* ]] && options=${options,,}
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      return 0
    fi
  done
  case $previous in
    -j | --max-depth | --temp-budget | --finds-exit) return 0 ;;
    --json | --items | --scanner | --resume) COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    --move-to | --copy-to) COMPREPLY=($(compgen -d -- "$cur")); return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-j --json --keep-going --list --items --scanner --max-depth --temp-budget --finds-exit --resume --merge --any-version --move-to --copy-to --help --version --' -- "$cur"))
    return 0
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
  return 0
}

complete -F _zentrova zentrova torvek
complete -o filenames -F _zentrova_collection zentrova-collection
