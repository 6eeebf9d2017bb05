#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Scans a collection on several hosts with GNU parallel over ssh, and gives
# a verdict that a lost host, a cut block or a retried block cannot turn
# into "clean".
#
#   parallel-ssh.sh all    WORK HOSTS PATH...  list, scan, resume, verdict
#   parallel-ssh.sh list   WORK PATH...        WORK/items.txt: the items, once
#   parallel-ssh.sh scan   WORK HOSTS          the items in blocks over the hosts
#   parallel-ssh.sh resume WORK [HOSTS]        what no report answers yet, here
#                                              (or over the hosts again)
#   parallel-ssh.sh verdict WORK               merge: WORK/merged.json, exit 0/1/2
#
# WORK is a folder for the list and the reports (on the shared mount when the
# resume goes over the hosts). HOSTS is a GNU parallel sshlogin file: one
# host a line, "N/host" to run N blocks on it at once. Every host sees the
# collection under the same paths (a shared mount) and has
# zentrova-collection and zentrova of the same version on its PATH.
#
# Settings (environment):
#   BLOCK          items per block. Default: the items shared out evenly over
#                  the hosts' block slots, in rounds of at most LARGEST_BLOCK
#                  (10000) items a block. A block should take at least 20 ssh
#                  set-ups (0.3 s measured), which at some 1,000 items/s a host
#                  means thousands of items; smaller blocks lose less to a lost
#                  host but pay the set-up more often (bench/cluster_bench.sh).
#   JOBS_PER_HOST  blocks at once on a host without "N/" (default 1)
#   SCANNERS       scanners per block (default: the host's processors divided
#                  by the blocks it runs at once, so they share it fairly)
#   RETRIES        tries of a failed block, on another host (default 3)
#   REMOTE         the program on the hosts (default zentrova-collection)
#   LOCAL          the program here (default zentrova-collection)
#   SSH            the ssh command (default ssh)
#
# Each round writes a report of its own (WORK/report.NN.json), so no round
# reads a file that another is writing; the verdict merges them all, the
# latest line of each item winning. Blocks report finds as success
# (--finds-exit 0), so parallel retries only blocks that failed; the
# verdict's exit code is the scan's: 0 clean, 1 finds, 2 a failed or missing
# item (each one a line on standard error).
set -uo pipefail

BLOCK=${BLOCK:-}
LARGEST_BLOCK=${LARGEST_BLOCK:-10000}
JOBS_PER_HOST=${JOBS_PER_HOST:-1}
RETRIES=${RETRIES:-3}
REMOTE=${REMOTE:-zentrova-collection}
LOCAL=${LOCAL:-zentrova-collection}
SSH=${SSH:-ssh}

usage() {
  sed -n '5,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The next round's report file.
next_report() {
  local n=1
  while [ -e "$(printf '%s/report.%02d.json' "$1" "$n")" ]; do n=$((n + 1)); done
  printf '%s/report.%02d.json' "$1" "$n"
}

reports() { ls "$1"/report.[0-9][0-9].json 2>/dev/null; }

# The command a block runs on a host; $(nproc) is the host's own.
remote_command() {
  local scanners=${SCANNERS:-'$(( $(nproc) / '"$JOBS_PER_HOST"' > 0 ? $(nproc) / '"$JOBS_PER_HOST"' : 1 ))'}
  echo "$REMOTE -j $scanners --finds-exit 0 --keep-going $* --json - --items -"
}

# The block slots of a sshlogin file: N for "N/host", else JOBS_PER_HOST.
slots() {
  local line total=0
  while read -r line; do
    line=${line%%#*}
    [ -n "${line// /}" ] || continue
    if [[ $line =~ ^([0-9]+)/ ]]; then total=$((total + BASH_REMATCH[1])); else total=$((total + JOBS_PER_HOST)); fi
  done <"$1"
  echo $((total > 0 ? total : 1))
}

# BLOCK, else the items shared out evenly over the slots in as few rounds
# as keep a block at most LARGEST_BLOCK items.
block_size() {
  local work=$1 hosts=$2 items slots rounds each
  if [ -n "$BLOCK" ]; then
    echo "$BLOCK"
    return
  fi
  items=$(wc -l <"$work/items.txt")
  slots=$(slots "$hosts")
  rounds=$(((items + slots * LARGEST_BLOCK - 1) / (slots * LARGEST_BLOCK)))
  rounds=$((rounds > 0 ? rounds : 1))
  each=$(((items + slots * rounds - 1) / (slots * rounds)))
  echo $((each > 0 ? each : 1))
}

# Sends the item list in blocks over the hosts; the rest of the arguments
# go to every block's zentrova-collection.
spread() {
  local work=$1 hosts=$2 report=$3
  shift 3
  local round
  round=$(basename "$report" .json)
  parallel --will-cite --pipe -N "$(block_size "$work" "$hosts")" --retries "$RETRIES" --sshloginfile "$hosts" --ssh "$SSH" \
    -j "$JOBS_PER_HOST" --joblog "$work/joblog.${round#report.}" "$(remote_command "$@")" \
    <"$work/items.txt" >"$report"
  local status=$?
  echo "$status" >"$work/parallel.${round#report.}.exit"
  [ "$status" -eq 0 ] || echo "parallel-ssh: $status block(s) failed after $RETRIES tries; resume scans their items" >&2
  return 0
}

cmd_list() {
  local work=$1
  shift
  mkdir -p "$work" && "$LOCAL" --list "$@" >"$work/items.txt"
}

cmd_scan() { spread "$1" "$2" "$(next_report "$1")"; }

cmd_resume() {
  local work=$1 hosts=${2:-} report resume=()
  report=$(next_report "$work")
  for r in $(reports "$work"); do resume+=(--resume "$r"); done
  if [ -n "$hosts" ]; then
    spread "$work" "$hosts" "$report" "${resume[@]}"
  else
    "$LOCAL" --finds-exit 0 --keep-going "${resume[@]}" --json - --items "$work/items.txt" >"$report"
  fi
}

cmd_verdict() {
  local work=$1
  # shellcheck disable=SC2046
  "$LOCAL" --merge --items "$work/items.txt" --json "$work/merged.json" $(reports "$work")
}

[ $# -ge 2 ] || usage
command=$1
shift
case $command in
  list) cmd_list "$@" ;;
  scan) [ $# -eq 2 ] || usage; cmd_scan "$@" ;;
  resume) [ $# -ge 1 ] && [ $# -le 2 ] || usage; cmd_resume "$@" ;;
  verdict) [ $# -eq 1 ] || usage; cmd_verdict "$@" ;;
  all)
    [ $# -ge 3 ] || usage
    work=$1 hosts=$2
    shift 2
    cmd_list "$work" "$@" && cmd_scan "$work" "$hosts" && cmd_resume "$work" && cmd_verdict "$work"
    ;;
  *) usage ;;
esac
