#pragma once
// A probability as written in a model file key: "numerator/denominator".
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace voxguess {

struct FractionError {
  std::string message;
};

struct Fraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;

  // Kept in lowest terms.
  static runtime::Result<Fraction, FractionError> make(std::uint32_t numerator, std::uint32_t denominator);
  static runtime::Result<Fraction, FractionError> from_str(std::string_view text);

  double to_f64() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
  std::string to_string() const;

  bool operator==(const Fraction&) const = default;
  // Orders by value, so a map keyed by Fraction lists probabilities ascending.
  bool operator<(const Fraction& o) const {
    return static_cast<std::uint64_t>(numerator) * o.denominator <
           static_cast<std::uint64_t>(o.numerator) * denominator;
  }
};

// Greatest common divisor by Stein's binary method.
std::uint32_t binary_gcd(std::uint32_t a, std::uint32_t b);

}  // namespace voxguess
