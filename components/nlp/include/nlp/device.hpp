#pragma once
// The compute device of the translation and summarization models.
#include "transformers/device.hpp"

namespace nlp {

// PYTORCH_ENABLE_MPS_FALLBACK set to exactly "1" asks for the Apple GPU (on
// Linux the pipelines put it on the first CUDA device, else the CPU);
// otherwise the first CUDA device when libtorch has one, else the CPU. Read
// anew at every call.
transformers::Device choose_device();

}  // namespace nlp
