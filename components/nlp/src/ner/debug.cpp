/*
 * Formats entity lists for debugging: debug_score gives the shortest round-trip decimal of a
 * double, and debug_list writes each entity's quoted tag and words beside that score.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "conventions/conventions.hpp"
#include "nlp/ner/model.hpp"

namespace nlp::ner {

std::string debug_score(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, read off the scientific form "d.ddde±XX".
  std::array<char, 64> buf{};
  // With no precision, to_chars gives the shortest digits that read back to the value; the point
  // is dropped from them, and atoi reads the signed exponent after 'e'.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(sci.c_str() + e + 1);
  if (std::fabs(value) < 1e-4) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + "e" + std::to_string(exponent);
  }
  const int n = static_cast<int>(digits.size());
  std::string out;
  // 120 is "1.2e+02": digits "12", exponent 2, n 2, padded to "120.0"; 1.5 takes the next branch
  // to "1.5", and 0.05 ("5e-02") the last one to "0.05".
  if (exponent >= n - 1) {
    out = digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0') + ".0";
  } else if (exponent >= 0) {
    out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
          digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return sign + out;
}

std::string debug_list(const std::vector<Entity>& entities) {
  std::string out = "[";
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i) out += ", ";
    const auto& e = entities[i];
    out += "Entity { tag: " + conventions::quoted(e.tag) + ", entity: " + conventions::quoted(e.entity) +
           ", score: " + debug_score(e.score) + " }";
  }
  out += "]";
  return out;
}

}  // namespace nlp::ner
