#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking ostrel needs.
# Idempotent: only missing packages are installed. Run as root (or with sudo available).
set -euo pipefail

packages=(
  # toolchain
  clang-15 g++ cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libcurl4-openssl-dev libnghttp2-dev libssl-dev ca-certificates
  libsimdjson-dev libfyaml-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
  # tests and benchmarks (the side-by-side proxy benchmark runs nginx and wrk)
  libgtest-dev libgmock-dev libbenchmark-dev
  curl nginx-light wrk python3 nghttp2-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
