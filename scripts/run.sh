#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground on
# its embedded defaults, with a data folder of its own (.run/data in the
# repository, or $PORTVANE_DATA_DIR): SQLite databases there, virtual port links
# in its "ports" folder. The language files come from beside the built program
# and libraries; Lang.ini in the data folder picks English on a locale that is not
# Chinese, once. Stop it with Ctrl+C (SIGINT) or SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/portvane-ccache}"
cmake -S . -B build-run -G Ninja -DPV_BUILD_TESTS=OFF -DPV_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target portvane

DATA="${PORTVANE_DATA_DIR:-$PWD/.run/data}"
PORTS="$DATA/ports"
mkdir -p "$DATA" "$PORTS"
echo "Data folder:  $DATA"
echo "Databases:    $DATA/Portvane.cfg and $DATA/Portvane.log"
echo "Port folder:  $PORTS (each virtual port is a link named after it)"
bash scripts/choose-language.sh "$DATA"
exec build-run/service/portvane "--data-dir=$DATA" "--port-dir=$PORTS"
