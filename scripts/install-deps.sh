#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc libnghttp2-dev
  # protoc-gen-lh, the plugin that generates the wire layer from proto/ (Debian's /usr/bin/python3)
  python3-protobuf
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libarchive-dev
  libbrotli-dev brotli libicu-dev libtbb-dev iso-codes
  libtorch-dev libopenblas0-pthread python3-torch
  # kernels_bench measures oneDNN's products beside ours
  libdnnl-dev
  sentencepiece
  libmupdf-dev mupdf-tools libmujs-dev libgumbo-dev libjbig2dec0-dev libopenjp2-7-dev
  libharfbuzz-dev libfreetype-dev libjpeg-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver
  # tests in a network of their own (unshare, ip) and as another user (setpriv)
  util-linux iproute2
  # the fuzz targets: clang with libFuzzer and the sanitizers, llvm-symbolizer
  clang-14 libclang-rt-14-dev llvm-14
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The machine's own Node.js 20 (with npm) builds the web interface; Debian's
# older nodejs is only a fallback where there is none.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
