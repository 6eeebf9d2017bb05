#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The parallel-over-ssh recipe (examples/parallel-ssh.sh: list, scan in
# blocks over the hosts, resume, verdict) on 2 and 3 hosts in network
# namespaces of this machine (collection/cluster/hosts.sh), beside one
# zentrova-collection run on the same items and the same processors. The
# hosts share this machine's processors, so the ratio is the recipe's
# overhead (ssh set-up, GNU parallel, the list and the merge), not a
# speed-up.
#
#   bench/cluster_bench.sh [BUILD-DIR] [ITEMS] [RUNS]   (default build, 1000, 3)
#   BENCH_BLOCKS="auto 100" bench/cluster_bench.sh ...  only these block sizes
#
# Figures, best of RUNS wall times (the one-machine run and the recipe
# alternate): an ssh set-up (connection and a remote "true"); for each host
# count and block size (the recipe's own, one block per host, then smaller
# blocks) the recipe's time, its ratio to the one-machine run (target: at
# most 1.2) and the seconds it adds; the one-machine run. The recipe adds a
# fixed time (GNU parallel's start, an ssh set-up, the list, the resume and
# the merge) and an ssh set-up per block a host runs, so its ratio falls as
# the collection grows: ITEMS 10000 shows a larger one.
# Each host runs one block at a time with nproc/hosts scanners, so the
# scanners at once are the same as in the one-machine run. Needs root and
# network namespaces, GNU parallel and openssh-server.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
count=${2:-1000}
runs=${3:-3}
collection=$build/collection/zentrova-collection
# shellcheck source=../collection/cluster/hosts.sh
source "$here/collection/cluster/hosts.sh"
reason=$(hosts_can_run) || { echo "cluster_bench: cannot run: $reason"; exit 0; }
[ -x "$collection" ] || { echo "cluster_bench: no $collection: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zc-bench.XXXXXX")
trap 'hosts_down; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# The items: full floppy images (twenty 64 KiB programs each, one image in
# ten with an infected sample program), as links to a few distinct images.
mkdir -p "$work/src" "$work/coll"
for k in 0 1 2 3 4 5 6 7 8 9; do
  image=$work/src/disk$k.img
  mformat -f 1440 -C -i "$image" ::
  for n in $(seq 1 20); do
    head -c 65536 /dev/zero | tr '\0' '\220' >"$work/src/P$n.COM"
    mcopy -i "$image" "$work/src/P$n.COM" "::P$n.COM"
  done
  [ "$k" -eq 0 ] && mcopy -i "$image" "$build/sample/GAMES/PACMAN.COM" ::PACMAN.COM
done
for ((i = 0; i < count; i++)); do ln "$work/src/disk$((i % 10)).img" "$(printf '%s/coll/d%05d.img' "$work" "$i")"; done

seconds() {  # the wall time of one run of a command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
smaller() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }

cpus=$(nproc)
one_run() { "$collection" -k --json "$work/one.json" "$work/coll"; }
one=""
# Rounds alternate the one-machine run with the recipe, so that a load that
# comes and goes weighs on both; the best of each is kept.
compare() {  # RECIPE-ARGS...: sets recipe_best, updates one
  local r
  recipe_best=""
  for ((r = 0; r < runs; r++)); do
    one=$(smaller "$one" "$(seconds one_run)")
    recipe_best=$(smaller "$recipe_best" "$(seconds "$@")")
  done
}
echo "items: $count full floppy images; processors: $cpus; best of $runs alternating runs"

recipe() {  # WORK-NAME HOSTS-FILE
  rm -rf "$work/$1"
  on_controller "$here/examples/parallel-ssh.sh" all "$work/$1" "$2" "$work/coll"
}

for hosts in 2 3; do
  hosts_up "$hosts" "$work/hosts$hosts" || exit 1
  export SSH="$HOSTS_SSH" LOCAL="$collection" REMOTE="$collection" SCANNERS=$((cpus / hosts > 0 ? cpus / hosts : 1))
  for ((i = 1; i <= hosts; i++)); do echo "1/$(host_address "$i")"; done >"$work/hosts$hosts.txt"
  setup=""
  for ((r = 0; r < 10; r++)); do setup=$(smaller "$setup" "$(seconds on_controller $HOSTS_SSH "$(host_address 1)" true)"); done
  printf '%d hosts: ssh set-up %.3f s; %d scanners a host\n' "$hosts" "$setup" "$SCANNERS"
  for block in ${BENCH_BLOCKS:-auto 100 50}; do
    # auto: the recipe's own block size, the items shared out over the hosts.
    name=run$hosts-$block
    [ "$block" = auto ] && block=""
    BLOCK=$block compare recipe "$name" "$work/hosts$hosts.txt"
    t=$recipe_best
    block=${block:-$(((count + hosts - 1) / hosts))}
    cmp -s "$work/$name/merged.json" "$work/one.json" || echo "  (the merged report differs from one machine's!)"
    printf '  blocks of %5d items: %7.3f s beside %.3f s  ratio %.2f, %+.3f s  (%d block(s), ssh set-up %.1f%% of a block)\n' \
      "$block" "$t" "$one" "$(echo "$t / $one" | bc -l)" "$(echo "$t - $one" | bc -l)" $(((count + block - 1) / block)) \
      "$(echo "100 * $setup / ($t * $hosts * $block / $count)" | bc -l)"
  done
  hosts_down
done
printf 'one machine (-j %d), best of all rounds: %.3f s  %.0f items/s\n' "$cpus" "$one" "$(echo "$count / $one" | bc -l)"
