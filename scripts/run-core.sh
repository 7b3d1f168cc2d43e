#!/usr/bin/env bash
# Builds the release and runs the proxy core alone with a configuration file
# (default: the sample, SOCKS5 on 127.0.0.1:1080).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target torva-client
exec build/release/bin/torva-client -config "${1:-proxy-core/config.example.json}"
