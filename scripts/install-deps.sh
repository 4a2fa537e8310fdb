#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the development cluster need, with
# apt-get: as root, or through sudo for a user who may use it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/usage.sh
settings_or_usage "$@"
SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null ||
    { echo "install-deps.sh installs packages with apt-get, so it runs as root or through sudo, and sudo is not installed: run it as root" >&2; exit 1; }
  SUDO=sudo
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  cmake g++ lld ninja-build make pkg-config git ca-certificates \
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev \
  libprotobuf-dev libprotoc-dev protobuf-compiler \
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev zlib1g-dev \
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev \
  libgoogle-perftools-dev google-perftools prometheus-cpp-dev \
  umoci skopeo \
  clang-14 libclang-rt-14-dev llvm-14 clang-16 libclang-rt-16-dev \
  python3 python3-yaml python3-kubernetes python3-prometheus-client \
  bash zsh groff man-db curl procps iproute2 acl >/dev/null
