#!/usr/bin/env bash
# A one-host Slurm cluster (Debian's slurmctld, slurmd and munge), brought up
# in a folder of its own and taken down again: the docs' cluster recipe runs
# through it as written, and the merged result must be the whole run's, byte
# for byte. A task's workers follow its CPU allocation.
#   slurm_test.sh SOURCE_DIR HOST_BUILD_DIR
set -uo pipefail
top=$1 build=$2
page=$top/docs/fleet.md
prog=$build/tools/fleet/vantorel-fleet

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: a Slurm cluster of its own needs root (munged and slurmd run as root here); run the tests as root"
  exit 77
fi
for p in munged slurmctld slurmd sbatch sinfo scontrol; do
  command -v "$p" >/dev/null || { echo "FAIL: $p is missing (./vantorel test installs slurmctld, slurmd, slurm-client and munge)"; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-slurm-XXXXXX")
chmod 755 "$dir"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export SLURM_CONF=$dir/slurm.conf
whole_pid=
cleanup() {
  [[ -n $whole_pid ]] && kill "$whole_pid" 2>/dev/null
  scontrol shutdown >/dev/null 2>&1
  for _ in $(seq 50); do
    pgrep -F "$dir/slurmctld.pid" >/dev/null 2>&1 || pgrep -F "$dir/slurmd.pid" >/dev/null 2>&1 || break
    sleep 0.1
  done
  for f in slurmd slurmctld munged; do
    [[ -s $dir/$f.pid ]] && kill "$(cat "$dir/$f.pid")" 2>/dev/null
  done
  sleep 0.2
  [[ -n ${VANTOREL_KEEP_SLURM_DIR:-} ]] && echo "kept: $dir" || rm -rf "$dir"
}
trap cleanup EXIT

# The recipe of docs/fleet.md, as written (./vantorel is the front door on
# this build, nothing rebuilt), in the cluster's shared folder, and the whole
# run it must equal, which runs meanwhile: the cluster spends most of its
# time starting and between scheduling turns.
recipe=$(grep -m1 -E '^    \./vantorel fleet slurm ' "$page" | sed 's/^    //')
[[ -n $recipe ]] || { echo "FAIL: no './vantorel fleet slurm' recipe in docs/fleet.md"; exit 1; }
whole_args=$(grep -m1 -E '^    build/host/tools/fleet/vantorel-fleet .* --json' "$page" | sed 's/^    //')
[[ -n $whole_args ]] || { echo "FAIL: no whole-run command beside the recipe in docs/fleet.md"; exit 1; }
eval "${whole_args/build\/host\//$build/}" >"$dir/whole.json" 2>"$dir/whole.err" &
whole_pid=$!

# munge with a key and socket of its own.
dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
chmod 400 "$dir/munge.key"
munged --key-file="$dir/munge.key" --socket="$dir/munge.socket" --pid-file="$dir/munged.pid" \
  --log-file="$dir/munged.log" --seed-file="$dir/munge.seed" -f || { echo "FAIL: munged did not start"; cat "$dir/munged.log"; exit 1; }

host=$(hostname -s)
cpus=$(nproc)
# Two ports no other cluster on this machine is likely to hold, one pair per test process.
port=$((20000 + ($$ % 4000) * 2))
mkdir -p "$dir/state" "$dir/spool"
cat >"$SLURM_CONF" <<EOF
ClusterName=vantorel-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldPort=$port
SlurmdPort=$((port + 1))
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
# sbatch --wait looks again after 2 s, then 8, then every 32, but stays at 2 s
# while finished jobs are forgotten within 5 s (MinJobAge), which still leaves
# it 3 s to see them. A finished job lets the next one start at the
# controller's next turn, not after the default 3 s batch delay.
MinJobAge=5
SchedulerParameters=batch_sched_delay=0
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -c -f "$SLURM_CONF" || { echo "FAIL: slurmctld did not start"; cat "$dir/slurmctld.log"; exit 1; }
slurmd -f "$SLURM_CONF" || { echo "FAIL: slurmd did not start"; cat "$dir/slurmd.log"; exit 1; }
up=0
for _ in $(seq 100); do
  [[ $(sinfo -h -o %t 2>/dev/null) == idle* ]] && { up=1; break; }
  sleep 0.2
done
((up)) || { echo "FAIL: the node never became idle"; sinfo; tail -20 "$dir/slurmctld.log" "$dir/slurmd.log"; exit 1; }

# A task with two CPUs runs two workers. Submitted ahead of the recipe's
# jobs and read after them: it runs first, while the recipe gets going.
sbatch --parsable --cpus-per-task=2 --output="$dir/cpus.log" --wrap "$prog --dry-run" >/dev/null ||
  fail "sbatch refused the two-CPU task"

cd "$dir" || exit 1
echo "recipe: $recipe"
(
  export VANTOREL_NO_BUILD=1 VANTOREL_HOST_DIR=$build
  eval "${recipe/.\/vantorel/$top/vantorel}"
) >"$dir/recipe.out" 2>"$dir/recipe.err"
rc=$?
((rc == 0)) || { fail "the recipe exited $rc"; cat "$dir/recipe.err"; }
wait "$whole_pid" || { fail "the whole run failed"; cat "$dir/whole.err"; }
whole_pid=
result=$dir/fleet-slurm/result.json
if [[ ! -s $result ]]; then
  fail "no merged result at $result"
elif ! cmp -s "$result" "$dir/whole.json"; then
  fail "the merged result differs from the whole run: $(cmp "$result" "$dir/whole.json")"
fi
cmp -s "$dir/recipe.out" "$result" || fail "--wait did not print the result"
n=$(grep -c '"kind":"fleet_tx"' "$dir/whole.json")
((n > 100)) || fail "only $n transmissions"
ls "$dir"/fleet-slurm/shard-*.txt >/dev/null 2>&1 || fail "no shard files"
for _ in $(seq 300); do grep -q "jobs$" "$dir/cpus.log" 2>/dev/null && break; sleep 0.1; done
out=$(cat "$dir/cpus.log" 2>/dev/null)
[[ $out == *"; 2 jobs" ]] || fail "a two-CPU task does not size its workers to its allocation: $out"
((failures == 0)) && echo "ok: a fleet of $n transmissions through a one-host Slurm cluster merges byte for byte"
exit $((failures > 0))
