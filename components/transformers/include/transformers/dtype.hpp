#pragma once
// Element types of stored tensors, by the names the safetensors format uses.
#include <cstddef>
#include <string_view>

namespace transformers {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool };

std::string_view dtype_name(DType d);  // "F32", "BF16", "BOOL", …
std::size_t dtype_size(DType d);

}  // namespace transformers
