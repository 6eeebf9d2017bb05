# SPDX-License-Identifier: MIT
# Test hosts for a collection spread over machines, sourced by the cluster
# test and its benchmark: a controller namespace with a bridge and COUNT host
# namespaces joined to it by veth pairs, on 10.231.0.0/24 (controller .1,
# host N .1N), addresses that exist only inside these namespaces. Each host
# runs an OpenSSH server started from a private folder (its own host key,
# the user key it accepts, its configuration and log), listening on its own
# address only. Everything started is recorded by PID and stopped by
# hosts_down, which also removes the namespaces.
#
#   hosts_can_run          whether they can be made (else why not); removes
#                          what a killed run of these scripts left
#   hosts_up COUNT DIR     make the hosts (DIR: a new private folder)
#   on_controller CMD...   run CMD in the controller's namespace
#   host_address N         the address of host N
#   hosts_kill N           host N is lost: every process in it killed
#   hosts_down             stop everything, remove the namespaces
#   HOSTS_SSH              the ssh command that reaches the hosts

HOSTS_PREFIX="zc$$"
HOSTS_PIDS=()
HOSTS_NAMESPACES=()
HOSTS_MADE_PRIVSEP=""

host_address() { echo "10.231.0.1$1"; }

on_controller() { ip netns exec "${HOSTS_PREFIX}c" "$@"; }

# Namespaces a killed run of these scripts left (named after its PID, which
# is gone): their processes are killed and the namespaces removed, so a
# timed-out test costs nothing to the next one.
hosts_remove_stale() {
  local ns owner pid
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
    [[ $ns =~ ^zc([0-9]+)(c|s|h[0-9]+)$ ]] || continue
    owner=${BASH_REMATCH[1]}
    kill -0 "$owner" 2>/dev/null && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}

hosts_can_run() {
  [ "$(id -u)" -eq 0 ] || { echo "not root: network namespaces cannot be made"; return 1; }
  command -v ip >/dev/null || { echo "no ip command (iproute2)"; return 1; }
  [ -x /usr/sbin/sshd ] || { echo "no /usr/sbin/sshd (openssh-server)"; return 1; }
  local probe="${HOSTS_PREFIX}probe"
  ip netns add "$probe" 2>/dev/null || { echo "ip netns add fails here (no namespaces in this sandbox)"; return 1; }
  ip netns del "$probe"
  hosts_remove_stale
}

hosts_up() {
  local count=$1 dir=$2 i addr
  HOSTS_DIR=$dir
  mkdir -p "$dir/ssh" && chmod 700 "$dir" "$dir/ssh"
  ssh-keygen -q -t ed25519 -N '' -C zc-host -f "$dir/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -C zc-user -f "$dir/ssh/user_key"
  cp "$dir/ssh/user_key.pub" "$dir/ssh/authorized_keys"
  chmod 600 "$dir/ssh/authorized_keys"
  # sshd insists on its privilege separation folder; made only when missing
  # and removed again when it is still empty.
  if [ ! -d /run/sshd ]; then mkdir -p /run/sshd && chmod 755 /run/sshd && HOSTS_MADE_PRIVSEP=1; fi

  local c="${HOSTS_PREFIX}c"
  ip netns add "$c" && HOSTS_NAMESPACES+=("$c")
  ip -n "$c" link set lo up
  ip -n "$c" link add zcbr type bridge
  ip -n "$c" addr add 10.231.0.1/24 dev zcbr
  ip -n "$c" link set zcbr up
  : >"$dir/ssh/known_hosts"
  for ((i = 1; i <= count; i++)); do
    local h="${HOSTS_PREFIX}h$i"
    addr=$(host_address "$i")
    ip netns add "$h" && HOSTS_NAMESPACES+=("$h")
    ip -n "$h" link set lo up
    ip -n "$c" link add "zcv$i" type veth peer name eth0 netns "$h"
    ip -n "$c" link set "zcv$i" master zcbr up
    ip -n "$h" addr add "$addr/24" dev eth0
    ip -n "$h" link set eth0 up
    cat >"$dir/ssh/sshd_config.$i" <<CONF
ListenAddress $addr
HostKey $dir/ssh/host_key
AuthorizedKeysFile $dir/ssh/authorized_keys
PidFile $dir/ssh/sshd.$i.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 200
MaxSessions 200
LogLevel ERROR
CONF
    ip netns exec "$h" /usr/sbin/sshd -D -e -f "$dir/ssh/sshd_config.$i" 2>"$dir/ssh/sshd.$i.log" &
    HOSTS_PIDS+=($!)
    disown $!
    echo "$addr $(cut -d' ' -f1,2 "$dir/ssh/host_key.pub")" >>"$dir/ssh/known_hosts"
  done
  cat >"$dir/ssh/ssh_config" <<CONF
Host *
  User root
  IdentityFile $dir/ssh/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
  ServerAliveInterval 2
  ServerAliveCountMax 3
  LogLevel ERROR
CONF
  HOSTS_SSH="ssh -F $dir/ssh/ssh_config"
  for ((i = 1; i <= count; i++)); do
    local tries=0
    until on_controller $HOSTS_SSH "$(host_address "$i")" true 2>/dev/null; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ]; then
        echo "host $i's ssh server does not answer:" >&2
        cat "$dir/ssh/sshd.$i.log" >&2
        return 1
      fi
      sleep 0.1
    done
  done
}

# Kills, by PID, every process that runs in host N's namespace: its ssh
# server, the sessions it started and the scans in them.
hosts_kill() {
  local pid
  for pid in $(ip netns pids "${HOSTS_PREFIX}h$1" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
}

hosts_down() {
  local pid ns
  for pid in "${HOSTS_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for ns in "${HOSTS_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  local tries
  for pid in "${HOSTS_PIDS[@]}"; do
    for ((tries = 0; tries < 50; tries++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for ns in "${HOSTS_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  HOSTS_PIDS=()
  HOSTS_NAMESPACES=()
  if [ -n "$HOSTS_MADE_PRIVSEP" ]; then rmdir /run/sshd 2>/dev/null; HOSTS_MADE_PRIVSEP=""; fi
}
