#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the fuzz harnesses, the benchmarks, the
# scripts and the README's examples need; more package names may be given as arguments.
# Cheap when everything is already there: apt is only called for what dpkg lacks.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang llvm lld
  # clang only recommends its sanitizer and fuzzer runtimes.
  libclang-rt-14-dev
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libssl-dev openssl libcurl4-openssl-dev curl libsqlite3-dev sqlite3
  unicode-data
  libyara-dev yara libpcre2-dev libyaml-dev liblz4-dev lz4 zlib1g-dev libzstd-dev zstd
  libmsgpack-dev libev-dev libjemalloc-dev libcjson-dev bison librdkafka-dev libzip-dev
  # Debian's ANTLR runtime links libuuid without depending on its development package.
  antlr4 libantlr4-runtime-dev uuid-dev default-jre-headless
  libbpf-dev libelf-dev bpftool
  libyaml-cpp-dev libre2-dev nlohmann-json3-dev
  libsimdjson-dev libdw-dev llvm-14 rapidjson-dev libboost-dev python3
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 procps unzip zip strace tmux gdb
  "$@"
)

installed=" $(dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null |
  sed -n 's/:.* ok installed$//p' | tr '\n' ' ' || true)"
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: ${missing[*]} missing; run make setup as root" >&2; exit 1; }
  SUDO="sudo"
fi
echo "setup: installing ${#missing[@]} packages and what they depend on: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "setup: apt-get update"
$SUDO apt-get update -q
echo "setup: apt-get install"
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
