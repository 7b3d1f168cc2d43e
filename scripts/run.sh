#!/usr/bin/env bash
# Builds the release and starts torva-client with the sample configuration
# (SOCKS5 on 127.0.0.1:1080). Extra arguments go to torva-client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/bin/torva-client -config proxy-core/config.example.json "$@"
