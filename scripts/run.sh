#!/usr/bin/env bash
# Builds the release and starts the desktop application `zarvik` (it finds
# the built torva-client beside it). Needs a graphical session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/bin/zarvik "$@"
