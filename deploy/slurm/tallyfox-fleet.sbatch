#!/bin/bash
# Measures every node of the allocation with tallyfox, each with the whole node, saves each run
# as the node's name in a shared folder, then judges them as a fleet:
#   sbatch --nodes=16 deploy/slurm/tallyfox-fleet.sbatch [tallyfox options]
# TALLYFOX_FLEET_DIR names the shared folder (default: ./tallyfox-fleet-JOBID).
#SBATCH --job-name=tallyfox-fleet
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
#SBATCH --time=00:20:00
set -u
dir=${TALLYFOX_FLEET_DIR:-$PWD/tallyfox-fleet-${SLURM_JOB_ID:-local}}
mkdir -p "$dir" || exit 1
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--full --yes)
# One task a node; each writes only its own file.
srun --ntasks-per-node=1 --cpus-per-task="${SLURM_CPUS_ON_NODE:-1}" --kill-on-bad-exit=0 bash -c \
  'tallyfox "$@" --json --save "$0/$(hostname -s).ndjson" >/dev/null' "$dir" "${options[@]}"
# 3: a node is slower than its twins beyond noise.
tallyfox --fleet "$dir"
