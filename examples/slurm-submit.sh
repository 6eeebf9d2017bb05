#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Scans a collection as a Slurm job array and a verdict job after it.
#
#   slurm-submit.sh WORK PATH...
#
# Lists the items into WORK/items.txt (WORK on a file system every node
# mounts, and the collection under the same paths on every node), submits
# slurm-array.sbatch with one task per BLOCK items and slurm-merge.sbatch
# with afterany on the array, and prints both job ids. zentrova-collection
# and zentrova must be on the PATH of the jobs (sbatch passes this shell's
# environment on).
#
# Settings (environment): BLOCK items per task (default 500), CPUS
# processors (and scanners) per task (default 1), WAIT=1 to wait for the
# verdict job and exit with its code (0 clean, 1 finds, 2 a failure), SBATCH_OPTIONS more options for both
# jobs (a partition, an account).
set -euo pipefail
[ $# -ge 2 ] || { sed -n '4,5p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
work=$(realpath "$1")
shift
here=$(dirname "$(realpath "$0")")
BLOCK=${BLOCK:-500}
CPUS=${CPUS:-1}
mkdir -p "$work"
rm -f "$work"/report.task-*.json "$work"/report.task-*.log
zentrova-collection --list "$@" >"$work/items.txt"
count=$(wc -l <"$work/items.txt")
[ "$count" -gt 0 ] || { echo "slurm-submit: no items" >&2; exit 2; }
tasks=$(((count + BLOCK - 1) / BLOCK))
# shellcheck disable=SC2086
array=$(sbatch --parsable ${SBATCH_OPTIONS:-} --array="0-$((tasks - 1))" --cpus-per-task="$CPUS" \
  --export="ALL,WORK=$work,BLOCK=$BLOCK" "$here/slurm-array.sbatch")
array=${array%%;*}
echo "array job $array: $tasks task(s) of up to $BLOCK item(s)"
# shellcheck disable=SC2086
verdict=$(sbatch --parsable ${SBATCH_OPTIONS:-} --dependency="afterany:$array" --export="ALL,WORK=$work" \
  "$here/slurm-merge.sbatch")
verdict=${verdict%%;*}
echo "verdict job $verdict"
[ "${WAIT:-0}" = 1 ] || exit 0
# Waits for the verdict job by asking the controller twice a second (sbatch
# --wait asks at longer and longer intervals), and ends with its exit code.
while :; do
  state=$(scontrol show job -o "$verdict" 2>/dev/null) || { echo "slurm-submit: job $verdict is gone" >&2; exit 2; }
  case $state in
    *JobState=PENDING* | *JobState=RUNNING* | *JobState=CONFIGURING* | *JobState=COMPLETING*) sleep 0.5 ;;
    *)
      code=$(sed -n 's/.*ExitCode=\([0-9]*\):\([0-9]*\).*/\1 \2/p' <<<"$state")
      read -r status signal <<<"$code"
      [ "${signal:-0}" = 0 ] || exit 2
      exit "${status:-2}"
      ;;
  esac
done
