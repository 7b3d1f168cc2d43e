#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# msgpack-cxx is not used: Debian ties it to Boost 1.74, which cannot be
# installed beside Boost 1.81; msgpuck (a small C header) stands in.
# Idempotent: only missing packages are installed; nothing is downloaded
# outside the package registries.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # proxy core and tunnel server
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libmsgpuck-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libisal-dev
  libldns-dev libbrotli-dev
  # desktop application
  libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # the application icons (desktop/icons/make-icons.sh) and the check of the
  # installed desktop entry
  librsvg2-bin icnsutils icoutils desktop-file-utils
  # a CJK font, so the interface's Chinese texts render (window screenshots)
  fonts-wqy-microhei
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl dnsutils openssl python3 procps iproute2 xvfb xauth
  # lossy links for the tunnel tests (network namespaces + nftables drops)
  nftables
  # the KCP interoperability test's Go peer, built offline from packaged sources
  golang-go golang-github-xtaci-kcp-dev
  # peers the benchmark measures against, and the profiler
  v2ray shadowsocks-libev microsocks linux-perf
  # web interface (the browser; Node.js below); the whole-app test drives the
  # real window through WebKitGTK's WebDriver and reads the clipboard back
  chromium webkit2gtk-driver xclip
)
# Node.js with its npm: Debian's, unless the machine already has one (a
# second Node.js package would conflict with it).
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
