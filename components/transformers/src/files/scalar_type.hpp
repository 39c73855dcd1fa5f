#pragma once
// libtorch's element type for a safetensors dtype (shared by the reader and
// the converter).
#include <c10/core/ScalarType.h>

#include "transformers/safetensors.hpp"

namespace transformers::detail {

at::ScalarType scalar_type(DType d);

}  // namespace transformers::detail
