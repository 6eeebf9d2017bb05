#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One task of a Slurm job array over a collection's item list: task K scans
# items K*BLOCK+1 to (K+1)*BLOCK of WORK/items.txt into a report of its own,
# WORK/report.task-K.json, so a task run again (sbatch --array=K) rewrites
# only its own slice. Finds are success (--finds-exit 0): the array's state
# shows failed tasks only. slurm-submit.sh submits it; by hand:
#   sbatch --array=0-$((TASKS - 1)) --export=ALL,WORK=DIR,BLOCK=N slurm-array.sbatch
#SBATCH --job-name=zentrova-scan
#SBATCH --output=/dev/null
set -uo pipefail
: "${WORK:?WORK must name the folder with items.txt}" "${BLOCK:?BLOCK must give the items per task}"
task=${SLURM_ARRAY_TASK_ID:?not a task of a job array}
scanners=${SLURM_CPUS_PER_TASK:-1}
first=$((task * BLOCK + 1))
last=$((first + BLOCK - 1))
sed -n "${first},${last}p" "$WORK/items.txt" |
  zentrova-collection -j "$scanners" --finds-exit 0 --keep-going --json - --items - \
    >"$WORK/report.task-$task.json" 2>"$WORK/report.task-$task.log"
