#!/bin/bash
# Measures every node of the allocation with tallyfox, each with the whole node, saves each run
# as the node's name in a shared folder, then judges them as a fleet:
#   sbatch --nodes=16 deploy/slurm/tallyfox-fleet.sbatch [tallyfox options]
# TALLYFOX_FLEET_DIR names the shared folder (default: ./tallyfox-fleet-JOBID); the runs of an
# earlier job in it are removed first unless TALLYFOX_FLEET_KEEP_OLD=1.
#SBATCH --job-name=tallyfox-fleet
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
#SBATCH --time=00:20:00
set -u
dir=${TALLYFOX_FLEET_DIR:-$PWD/tallyfox-fleet-${SLURM_JOB_ID:-local}}
mkdir -p "$dir" || exit 1
[ "${TALLYFOX_FLEET_KEEP_OLD:-0}" = 1 ] || rm -f "$dir"/*.ndjson
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--full --yes)
# One task a node, given every CPU of its own node (--whole; nodes may differ in size); each
# writes only its own file, named as Slurm names the node.
srun --whole --ntasks-per-node=1 --kill-on-bad-exit=0 bash -c \
  'tallyfox "$@" --json --save "$0/${SLURMD_NODENAME:-$(hostname -s)}.ndjson" >/dev/null' "$dir" "${options[@]}"
# A node whose run failed has no file: say how many are missing, and end with 1 unless a node
# is slower (3: a node is slower than its twins beyond noise).
saved=$(find "$dir" -maxdepth 1 -name '*.ndjson' | wc -l)
tallyfox --fleet "$dir"
status=$?
if [ -n "${SLURM_JOB_NUM_NODES:-}" ] && [ "$saved" -lt "$SLURM_JOB_NUM_NODES" ]; then
  echo "tallyfox-fleet: $saved of $SLURM_JOB_NUM_NODES nodes saved a run; see the job's output for the others" >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
