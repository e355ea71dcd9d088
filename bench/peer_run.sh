#!/bin/bash
# The side-by-side run with peer servers: seeds a fresh data directory from the shared data file,
# then runs the peer benchmark (../shared/peerbench, set up with its setup.sh) with this server
# plugged in beside the given peers (parse by default). PB_ROUNDS and the other knobs of run.sh
# apply. Needs a build in build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
peerbench="${PEERBENCH_DIR:-$root/../shared/peerbench}"
data_file="${XDG_CACHE_HOME:-$HOME/.cache}/peerbench/data/posts.tsv"
work="$(mktemp -d /tmp/kd-peer-run-XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$root/build/bench/peer_seed" "$data_file" "$work/data" "$work/ids.txt"
base=http://127.0.0.1:8090
PEER_NAME=keldra \
START_CMD="$root/build/keldra serve --http=127.0.0.1:8090 --dir=$work/data" \
HEALTH_URL="$base/api/health" \
VIEW_URL="$base/api/collections/posts/records/{id}" \
LIST_URL="$base/api/collections/posts/records?filter=views%3E{n}&sort=-created&perPage=30&skipTotal=1" \
CREATE_URL="$base/api/collections/posts/records" \
IDS_FILE="$work/ids.txt" SEED=0 \
bash "$peerbench/run.sh" "${@:-parse}" keldra
