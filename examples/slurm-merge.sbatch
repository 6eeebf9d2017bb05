#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The verdict of a Slurm job array over a collection (slurm-array.sbatch),
# submitted with --dependency=afterany:ARRAY so that it runs once every task
# has ended, whatever their states: every listed item must have a line in
# the tasks' reports. The job's exit code is the scan's (0 clean, 1 finds,
# 2 a failed or missing item, each named in WORK/verdict.log); the summary
# is in WORK/verdict.txt, the merged report in WORK/merged.json.
#SBATCH --job-name=zentrova-verdict
#SBATCH --output=/dev/null
set -uo pipefail
: "${WORK:?WORK must name the folder with items.txt}"
shopt -s nullglob
zentrova-collection --merge --items "$WORK/items.txt" --json "$WORK/merged.json" "$WORK"/report.task-*.json \
  >"$WORK/verdict.txt" 2>"$WORK/verdict.log"
