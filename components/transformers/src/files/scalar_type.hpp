#pragma once
// libtorch's element type for a stored dtype (the reader's and the converter's).
#include <c10/core/ScalarType.h>

#include "transformers/dtype.hpp"

namespace transformers::detail {

inline at::ScalarType scalar_type(DType d) {
  switch (d) {
    case DType::F64: return at::kDouble;
    case DType::F32: return at::kFloat;
    case DType::F16: return at::kHalf;
    case DType::BF16: return at::kBFloat16;
    case DType::I64: return at::kLong;
    case DType::I32: return at::kInt;
    case DType::I16: return at::kShort;
    case DType::I8: return at::kChar;
    case DType::U8: return at::kByte;
    case DType::Bool: return at::kBool;
  }
  return at::kFloat;
}

}  // namespace transformers::detail
