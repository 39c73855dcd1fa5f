/*
 * Builds fractions in lowest terms from two 32-bit counts or from "n/d" text, and prints them back
 * as "n/d". A zero denominator is an error in both paths, and a zero numerator always becomes 0/1.
 */
#include "voxguess/fraction.hpp"

namespace voxguess {

// Stein's algorithm: it keeps the common power of two in shift, makes both values odd and
// subtracts the smaller from the larger until one is zero. The early returns keep __builtin_ctz
// away from zero, where it is undefined. Example gcd(12, 18): shift 1, a = 3, then b goes 9, 6, 3,
// 0, so the result is 3 << 1 = 6.
std::uint32_t binary_gcd(std::uint32_t a, std::uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  unsigned shift = static_cast<unsigned>(__builtin_ctz(a | b));
  a >>= __builtin_ctz(a);
  while (b != 0) {
    b >>= __builtin_ctz(b);
    if (a > b) std::swap(a, b);
    b -= a;
  }
  return a << shift;
}

runtime::Result<Fraction, FractionError> Fraction::make(std::uint32_t numerator, std::uint32_t denominator) {
  if (denominator == 0) return runtime::err(FractionError{"denominator is zero"});
  if (numerator == 0) return Fraction{0, 1};
  if (numerator == denominator) return Fraction{1, 1};
  // Example: 6/8 has g = 2 and becomes 3/4.
  std::uint32_t g = binary_gcd(numerator, denominator);
  return Fraction{numerator / g, denominator / g};
}

namespace {

// Accepts only ASCII digits, with no sign or spaces, and allows leading zeros. It adds up in 64
// bits, so a value above 4294967295 is rejected before it can wrap.
bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Needs exactly one slash with a number on each side. A zero denominator is reported here with the
// text, before make runs.
runtime::Result<Fraction, FractionError> Fraction::from_str(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return runtime::err(FractionError{"fraction \"" + std::string(text) + "\" is not two numbers joined by /"});
  std::uint32_t n = 0, d = 0;
  if (!parse_u32(text.substr(0, slash), n) || !parse_u32(text.substr(slash + 1), d))
    return runtime::err(FractionError{"fraction \"" + std::string(text) + "\" has a part that is not a 32-bit unsigned number"});
  if (d == 0) return runtime::err(FractionError{"fraction \"" + std::string(text) + "\" has a zero denominator"});
  return make(n, d);
}

std::string Fraction::to_string() const { return std::to_string(numerator) + "/" + std::to_string(denominator); }

}  // namespace voxguess
