#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Cheap when everything is already there: apt is only called for what dpkg lacks.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang llvm lld
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libssl-dev openssl libcurl4-openssl-dev libsqlite3-dev sqlite3
  unicode-data
  libyara-dev yara libpcre2-dev libyaml-dev liblz4-dev lz4 zlib1g-dev libzstd-dev zstd
  libmsgpack-dev libev-dev libjemalloc-dev libcjson-dev bison librdkafka-dev libzip-dev
  antlr4 libantlr4-runtime-dev default-jre-headless
  libbpf-dev libelf-dev bpftool
  libyaml-cpp-dev libre2-dev nlohmann-json3-dev
  libsimdjson-dev libdw-dev llvm-14 rapidjson-dev libboost-dev python3
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 unzip zip strace tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
