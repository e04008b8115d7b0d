#!/usr/bin/env bash
# ./vantorel fleet slurm: one fleet through a Slurm cluster. The front door
# has built the program (once, here); the shards run it as a job array and
# the merge as a job that waits for every one of them.
#
#   slurm.sh PROGRAM [--shards M] [--cpus-per-task C] [--dir DIR] [--wait]
#            [--partition P] [--time T] FLEET-OPTIONS... [MERGE-OPTIONS...]
#
# MERGE-OPTIONS (--json, --plot F, --region R, --strict) go to the merge; the
# result is DIR/result.txt (DIR/result.json with --json). The directory and
# the program must be on a file system every node of the cluster sees.
set -euo pipefail

say() { printf 'vantorel: fleet slurm: %s\n' "$*" >&2; }
usage() {
  cat <<'EOF'
usage: ./vantorel fleet slurm [--shards M] [--cpus-per-task C] [--dir DIR] [--wait]
                              [--partition P] [--time T] FLEET-OPTIONS...

Builds the fleet program once, then submits the fleet as M shards in one Slurm
job array (each task runs --shard K/M with as many workers as the CPUs Slurm
gives it) and the merge as a job that depends on all of them.

  --shards M           array tasks (default 4; at most the number of nodes)
  --cpus-per-task C    CPUs for each shard (default 1); the shard's --jobs follows them
  --dir DIR            where the shards, their logs and the result go (default
                       fleet-slurm); it must be on a file system the cluster shares
  --wait               wait for the merge and print its result; the exit status is the
                       merge's (sbatch --wait)
  --partition P, --time T   passed to sbatch
FLEET-OPTIONS are those of ./vantorel fleet (--nodes, --hours, --seed, ...); --json,
--plot FILE, --region NAME and --strict go to the merge. The result is
DIR/result.txt, or DIR/result.json with --json.
EOF
}

prog=$1
shift
shards=4 cpus=1 dir=fleet-slurm wait=0 sbatch_extra=() fleet=() merge=() json=0
need() { [[ $# -ge 2 ]] || { say "$1 needs a value"; exit 2; }; }
whole() { [[ $2 =~ ^[0-9]+$ && $2 -ge 1 ]] || { say "$1 needs a whole number above 0: '$2'"; exit 2; }; }
while [[ $# -gt 0 ]]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --shards) need "$@"; whole "$1" "$2"; shards=$2; shift 2 ;;
    --cpus-per-task) need "$@"; whole "$1" "$2"; cpus=$2; shift 2 ;;
    --dir) need "$@"; dir=$2; shift 2 ;;
    --wait) wait=1; shift ;;
    --partition|--time) need "$@"; sbatch_extra+=("$1=$2"); shift 2 ;;
    --json) merge+=("$1"); json=1; shift ;;
    --strict) merge+=("$1"); shift ;;
    --plot|--region) need "$@"; merge+=("$1" "$2"); shift 2 ;;
    --plot=*|--region=*) merge+=("$1"); shift ;;
    --shard|--shard=*|--out|--out=*|--jobs|--jobs=*|--sweep|--sweep=*)
      say "${1%%=*} is set by the cluster run (see --help)"; exit 2 ;;
    *) fleet+=("$1"); shift ;;
  esac
done
command -v sbatch >/dev/null 2>&1 ||
  { say "needs Slurm's sbatch (Debian package slurm-client) on this machine"; exit 1; }
# The shard options are checked here, before anything is submitted: a typo
# must not cost a queue wait.
"$prog" "${fleet[@]+"${fleet[@]}"}" --shard "0/$shards" --out /dev/null --dry-run >/dev/null || exit $?
mkdir -p "$dir/logs"
dir=$(cd "$dir" && pwd)
rm -f "$dir"/shard-*.txt "$dir"/result.txt "$dir"/result.json
result=$dir/result.txt
((json)) && result=$dir/result.json

q() { printf '%q ' "$@"; }
shard_cmd="exec $(q "$prog" "${fleet[@]+"${fleet[@]}"}")"'--shard "$SLURM_ARRAY_TASK_ID/'"$shards"'" --out '"$(printf %q "$dir")"'/shard-"$SLURM_ARRAY_TASK_ID".txt'
files=()
for ((k = 0; k < shards; k++)); do files+=("$dir/shard-$k.txt"); done
merge_cmd="exec $(q "$prog" merge "${files[@]}" "${merge[@]+"${merge[@]}"}" --out "$result")"

array=$(sbatch --parsable --job-name=fleet-shards --array="0-$((shards - 1))" --cpus-per-task="$cpus" \
  --output="$dir/logs/shard-%a.log" "${sbatch_extra[@]+"${sbatch_extra[@]}"}" --wrap "$shard_cmd")
array=${array%%;*}
say "shards: job array $array (0-$((shards - 1)), $cpus CPU(s) each), logs in $dir/logs"
merge_args=(--parsable --job-name=fleet-merge --dependency="afterok:$array" --kill-on-invalid-dep=yes
  --output="$dir/logs/merge.log" "${sbatch_extra[@]+"${sbatch_extra[@]}"}")
if ((wait)); then
  say "merge: waiting (result: $result)"
  set +e
  sbatch --wait "${merge_args[@]}" --wrap "$merge_cmd" >/dev/null
  rc=$?
  set -e
  if [[ -f $result ]]; then cat "$result"; fi
  # A merge cancelled because a shard failed may still leave sbatch content.
  if ((rc != 0)) || [[ ! -f $result ]]; then
    ((rc != 0)) || rc=1
    say "the merge did not succeed (exit $rc); see $dir/logs"
    for log in "$dir"/logs/*.log; do [[ -s $log ]] && sed "s|^|${log##*/}: |" "$log" >&2; done
    exit "$((rc == 2 ? 2 : 1))"
  fi
  exit 0
fi
job=$(sbatch "${merge_args[@]}" --wrap "$merge_cmd")
say "merge: job ${job%%;*} after every shard; result: $result"
