#!/usr/bin/env bash
# The PDF reader, the services that share MuPDF, the rpc client, the peer
# check (which reads what the kernel answers) and the reading of damaged
# model files, under
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks included).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
TARGETS=(pdf_utils_tests text_extract_service_tests rpc_client_tests rpc_peer_tests model_files_tests)
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLH_SANITIZE=ON -DLH_BUILD_BENCHMARKS=OFF
fi
cmake --build build-asan --target "${TARGETS[@]}"
ctest --test-dir build-asan --output-on-failure -R "^($(IFS='|'; echo "${TARGETS[*]}"))\$"
