#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The recipes for a collection spread over machines, run for real: GNU
# parallel over ssh to hosts in network namespaces (hosts.sh), and a Slurm
# job array on a single-node cluster this test starts (munged, slurmctld and
# slurmd from a private folder, in a namespace of their own), over a
# collection of a few hundred items made from the build's samples. Each
# case's merged report is compared with one zentrova-collection run, item by
# item. Everything started is stopped by PID and the namespaces removed, pass
# or fail; without root or network namespaces the test is skipped (exit 77).
#
#   cluster_test.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$(realpath "$1")
source_dir=$(realpath "$2")
collection=$build/collection/zentrova-collection
example=$source_dir/examples/parallel-ssh.sh
# shellcheck source=hosts.sh
source "$source_dir/collection/cluster/hosts.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}
reason=$(hosts_can_run) || skip "$reason"
command -v parallel >/dev/null || skip "GNU parallel is not installed (scripts/install-deps)"
[ -x "$collection" ] || skip "no $collection: build first"
for f in sample sample-disk.img sample-hd.img; do [ -e "$build/$f" ] || skip "no $build/$f (mtools missing?)"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/zc-cluster.XXXXXX")
SLURM_PIDS=()
SLURM_NS=""
cleanup() {
  local pid tries
  hosts_down
  # The daemons first get the chance to end their own children, then none.
  for pid in "${SLURM_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${SLURM_PIDS[@]}"; do
    for ((tries = 0; tries < 30; tries++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  if [ -n "$SLURM_NS" ]; then
    for pid in $(ip netns pids "$SLURM_NS" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$SLURM_NS" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
same_file() { cmp -s "$1" "$2" || { diff "$1" "$2" | head -5; return 1; }; }
equals() { [ "$1" = "$2" ] || { echo "  got '$1', want '$2'"; return 1; }; }
contains() { grep -qF -- "$2" "$1" || { echo "  $1 does not say '$2'"; head -5 "$1"; return 1; }; }

# The collection: copies of the sample drive's folders (infected and clean
# loose files) and links to the sample floppy and hard-disk images.
coll=$work/coll
mkdir -p "$coll"
for i in $(seq -w 1 30); do
  cp -r "$build/sample" "$coll/tree$i"
  ln "$build/sample-disk.img" "$coll/disk$i.img"
done
for i in $(seq -w 1 20); do ln "$build/sample-hd.img" "$coll/hd$i.img"; done
"$collection" --keep-going --json "$work/one.json" "$coll" >"$work/one.txt"
check "one machine: finds, exit 1" equals "$?" 1
items=$(wc -l <"$work/one.json")
echo "collection: $items items"

hosts_up 3 "$work/hosts" || exit 1
for i in 1 2 3; do echo "1/$(host_address "$i")"; done >"$work/hosts3"
export SSH="$HOSTS_SSH" LOCAL="$collection" REMOTE="$collection" SCANNERS=4 BLOCK=20

# All hosts up: parallel succeeds although there are finds, no block is
# tried twice (parallel's job log keeps only a block's last try: each start
# on a host is counted instead), and the verdict equals one machine's.
printf '#!/bin/sh\necho "$$" >>%s\nexec %s "$@"\n' "$work/starts" "$collection" >"$work/counting-collection"
chmod +x "$work/counting-collection"
REMOTE="$work/counting-collection" on_controller "$example" all "$work/up" "$work/hosts3" "$coll" \
  >"$work/up.out" 2>"$work/up.err"
check "all up: the verdict is finds (exit 1)" equals "$?" 1
check "all up: merged report equals one machine's" same_file "$work/up/merged.json" "$work/one.json"
check "all up: parallel exits 0 with --finds-exit 0" equals "$(cat "$work/up/parallel.01.exit")" 0
check "all up: each block run once" equals "$(wc -l <"$work/starts")" $(((items + BLOCK - 1) / BLOCK))
check "all up: the resume has nothing left" equals "$(wc -l <"$work/up/report.02.json")" 0

# One host lost mid-run. The blocks are made slower (a start-up pause on
# every host) so that the loss falls inside the run; it is lost as soon as a
# block of it is running.
printf '#!/bin/sh\nsleep 0.4\nexec %s "$@"\n' "$collection" >"$work/slow-collection"
chmod +x "$work/slow-collection"
lose_host_2() {
  local run=$1 pid tries
  mkdir -p "$work/$run"
  "$example" list "$work/$run" "$coll" 2>/dev/null
  on_controller "$example" scan "$work/$run" "$work/hosts3" 2>"$work/$run.scan.err" &
  pid=$!
  for ((tries = 0; tries < 200; tries++)); do
    [ "$(ip netns pids "${HOSTS_PREFIX}h2" | wc -l)" -gt 2 ] && break
    sleep 0.05
  done
  hosts_kill 2
  wait "$pid"
}

# Without retries (the blocks sent to the lost host are gone) the verdict
# names every missing item; the resume scans just those, and then the
# verdict is complete and equal.
RETRIES=1 REMOTE="$work/slow-collection" lose_host_2 lost
"$example" verdict "$work/lost" >"$work/lost.verdict" 2>"$work/lost.verdict.err"
check "host lost, no retries: the verdict is a failure (exit 2)" equals "$?" 2
missing=$(grep -c '^zentrova-collection: missing from the reports: ' "$work/lost.verdict.err")
check "host lost, no retries: items are missing" test "$missing" -gt 0
check "host lost, no retries: the summary says so" contains "$work/lost.verdict" "missing from the reports: the result is incomplete"
named_ok() {
  local name
  while read -r name; do
    grep -qxF -- "$name" "$work/lost/items.txt" || return 1
    grep -qF -- "\"item\":\"$name\"" "$work/lost/report.01.json" && return 1
  done < <(sed -n 's/^zentrova-collection: missing from the reports: //p' "$work/lost.verdict.err")
  return 0
}
check "host lost, no retries: the missing are listed items without a line" named_ok
# The resume goes over the hosts too, the lost one still down: its blocks
# are refused there and tried on the others.
RETRIES=3 on_controller "$example" resume "$work/lost" "$work/hosts3" 2>"$work/lost.resume.err"
check "host lost: the resume over the other hosts scans only the missing" \
  equals "$(wc -l <"$work/lost/report.02.json")" "$missing"
"$example" verdict "$work/lost" >/dev/null 2>&1
check "host lost, resumed: the verdict is finds (exit 1)" equals "$?" 1
check "host lost, resumed: merged report equals one machine's" same_file "$work/lost/merged.json" "$work/one.json"

# With retries, parallel sends the lost host's blocks to the others, and
# the verdict is mostly complete at once; on a loaded machine a block may
# use up its tries on the lost host, and then the verdict names what is
# missing (never clean) and one resume fills it.
hosts_down
hosts_up 3 "$work/hosts-again" || exit 1
export SSH="$HOSTS_SSH"
RETRIES=3 REMOTE="$work/slow-collection" lose_host_2 retried
"$example" verdict "$work/retried" >/dev/null 2>"$work/retried.verdict.err"
status=$?
if [ "$status" -eq 2 ]; then
  check "host lost, retries: what the retries missed is named" \
    contains "$work/retried.verdict.err" "missing from the reports: "
  RETRIES=3 on_controller "$example" resume "$work/retried" "$work/hosts3" 2>"$work/retried.resume.err"
  "$example" verdict "$work/retried" >/dev/null 2>&1
  status=$?
fi
check "host lost, retries: the verdict is finds (exit 1)" equals "$status" 1
check "host lost, retries: merged report equals one machine's" same_file "$work/retried/merged.json" "$work/one.json"
hosts_down

# Slurm: a single-node cluster in a namespace of its own (the daemons need
# an address that is no loopback; nsenter keeps the host's /sys, where
# slurmd finds its cgroups).
slurm_up() {
  local d=$work/slurm ns="${HOSTS_PREFIX}s" addr=10.231.1.1 tries
  mkdir -p "$d/munge" "$d/state" "$d/spool" "$d/log" && chmod 700 "$d" "$d/munge"
  ip netns add "$ns" && SLURM_NS=$ns
  ip -n "$ns" link set lo up
  ip -n "$ns" link add zcs0 type veth peer name zcs1
  ip -n "$ns" addr add "$addr/24" dev zcs0
  ip -n "$ns" link set zcs0 up
  ip -n "$ns" link set zcs1 up
  head -c 1024 /dev/urandom >"$d/munge/munge.key" && chmod 400 "$d/munge/munge.key"
  nsenter --net="/run/netns/$ns" munged -F -f --key-file="$d/munge/munge.key" --socket="$d/munge/munge.sock" \
    --pid-file="$d/munge/munged.pid" --log-file="$d/log/munged.log" --seed-file="$d/munge/seed" \
    >"$d/log/munged.out" 2>&1 &
  SLURM_PIDS+=($!)
  disown $!
  cat >"$d/slurm.conf" <<CONF
ClusterName=zctest
SlurmctldHost=$(hostname)($addr)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$d/munge/munge.sock
CredType=cred/munge
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmdPidFile=$d/slurmd.pid
SlurmctldLogFile=$d/log/slurmctld.log
SlurmdLogFile=$d/log/slurmd.log
SlurmctldPort=6817
SlurmdPort=6818
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
NodeName=zcnode NodeAddr=$addr CPUs=$(nproc) State=UNKNOWN
PartitionName=zcmain Nodes=zcnode Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$d/slurm.conf
  for ((tries = 0; tries < 50; tries++)); do [ -S "$d/munge/munge.sock" ] && break; sleep 0.1; done
  nsenter --net="/run/netns/$ns" slurmctld -D -i >"$d/log/slurmctld.out" 2>&1 &
  SLURM_PIDS+=($!)
  disown $!
  nsenter --net="/run/netns/$ns" slurmd -D -N zcnode >"$d/log/slurmd.out" 2>&1 &
  SLURM_PIDS+=($!)
  disown $!
  for ((tries = 0; tries < 100; tries++)); do
    nsenter --net="/run/netns/$ns" sinfo -h -o %T 2>/dev/null | grep -qx idle && return 0
    sleep 0.2
  done
  echo "the Slurm cluster does not come up:" >&2
  tail -n 5 "$d"/log/* >&2
  return 1
}
on_slurm() { nsenter --net="/run/netns/$SLURM_NS" "$@"; }
# The exit code of a job once it has ended (polled; at most a minute).
slurm_exit_code() {
  local state tries
  for ((tries = 0; tries < 300; tries++)); do
    state=$(on_slurm scontrol show job -o "$1" 2>/dev/null)
    case $state in
      *JobState=PENDING* | *JobState=RUNNING* | *JobState=CONFIGURING* | *JobState=COMPLETING*) sleep 0.2 ;;
      *) sed -n 's/.*ExitCode=\([0-9]*\):.*/\1/p' <<<"$state"; return ;;
    esac
  done
  echo "still running"
}

if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
  echo "SKIP (Slurm cases): slurm-wlm or munge is not installed (scripts/install-deps)"
elif slurm_up; then
  PATH="$build/collection:$PATH" BLOCK=60 CPUS=2 WAIT=1 \
    on_slurm "$source_dir/examples/slurm-submit.sh" "$work/slurm-run" "$coll" >"$work/slurm.out" 2>&1
  check "Slurm: the verdict job ends with finds (exit 1)" equals "$?" 1
  check "Slurm: one report per task" equals "$(ls "$work/slurm-run"/report.task-*.json | wc -l)" \
    $(((items + 59) / 60))
  check "Slurm: merged report equals one machine's" same_file "$work/slurm-run/merged.json" "$work/one.json"
  check "Slurm: the verdict's summary" contains "$work/slurm-run/verdict.txt" "$items item(s): "

  # A task that fails (here: its program ends at once, while a marker file
  # exists): the verdict job still runs (afterany), exits 2 and names the
  # items of its slice; that task run again rewrites only its own report,
  # and a new verdict job equals one machine.
  mkdir -p "$work/broken-bin"
  printf '#!/bin/sh\n[ "${SLURM_ARRAY_TASK_ID:-}" = 1 ] && [ -e %s ] && exit 2\nexec %s "$@"\n' \
    "$work/broken" "$collection" >"$work/broken-bin/zentrova-collection"
  chmod +x "$work/broken-bin/zentrova-collection"
  touch "$work/broken"
  PATH="$work/broken-bin:$PATH" BLOCK=60 CPUS=2 WAIT=1 \
    on_slurm "$source_dir/examples/slurm-submit.sh" "$work/slurm-fail" "$coll" >"$work/slurm-fail.out" 2>&1
  check "Slurm, a task failed: the verdict job ends with a failure (exit 2)" equals "$?" 2
  check "Slurm, a task failed: the verdict names the task's items" equals \
    "$(grep -c '^zentrova-collection: missing from the reports: ' "$work/slurm-fail/verdict.log")" 60
  others=$(cat "$work/slurm-fail/report.task-0.json" "$work/slurm-fail/report.task-2.json" | md5sum)
  rm "$work/broken"
  task=$(PATH="$work/broken-bin:$PATH" on_slurm sbatch --parsable --array=1 --cpus-per-task=2 \
    --export="ALL,WORK=$work/slurm-fail,BLOCK=60" "$source_dir/examples/slurm-array.sbatch")
  verdict=$(PATH="$work/broken-bin:$PATH" on_slurm sbatch --parsable --dependency="afterany:$task" \
    --export="ALL,WORK=$work/slurm-fail" "$source_dir/examples/slurm-merge.sbatch")
  check "Slurm, the task run again: the verdict is finds (exit 1)" equals "$(slurm_exit_code "$verdict")" 1
  check "Slurm, the task run again: the other tasks' reports are as they were" equals \
    "$(cat "$work/slurm-fail/report.task-0.json" "$work/slurm-fail/report.task-2.json" | md5sum)" "$others"
  check "Slurm, the task run again: merged report equals one machine's" \
    same_file "$work/slurm-fail/merged.json" "$work/one.json"
else
  failed=$((failed + 1))
  echo "FAILED: the Slurm cluster"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
