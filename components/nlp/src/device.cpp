/*
 * Picks the models' device on every call: Mps only for the exact value "1", otherwise Cuda when
 * available, else Cpu.
 */
#include "nlp/device.hpp"

#include <cstdlib>
#include <cstring>

#include "fetchstash/utils.hpp"

namespace nlp {

transformers::Device choose_device() {
  const char* v = std::getenv("PYTORCH_ENABLE_MPS_FALLBACK");
  if (v && fetchstash::utils::is_valid_utf8(v) && std::strcmp(v, "1") == 0) return transformers::Device::Mps;
  return transformers::cuda_available() ? transformers::Device::Cuda : transformers::Device::Cpu;
}

}  // namespace nlp
