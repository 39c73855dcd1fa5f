/*
 * Implements the progress-line conventions. quoted decodes UTF-8 one code point at a time with
 * ICU, escapes control characters, combining marks and unprintable characters, and replaces
 * ill-formed bytes. duration picks a unit and trims a decimal fraction. print_line serializes
 * writes with a single process-wide mutex.
 */
#include "conventions/conventions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <mutex>

namespace conventions {
namespace {

bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence and moves i past it; U+FFFD is
    // printable, so it is written as its three UTF-8 bytes.
    const bool repaired = c < 0;
    if (repaired) c = 0xFFFD;
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 || !printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (repaired) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string duration(std::chrono::nanoseconds elapsed) {
  using ull = unsigned long long;
  // A negative duration is clamped to zero and prints as "0ns".
  ull ns = elapsed.count() < 0 ? 0 : static_cast<ull>(elapsed.count());
  ull whole, rest;
  int digits;
  const char* unit;
  if (ns >= 1'000'000'000ULL) {
    whole = ns / 1'000'000'000ULL, rest = ns % 1'000'000'000ULL, digits = 9, unit = "s";
  } else if (ns >= 1'000'000ULL) {
    whole = ns / 1'000'000ULL, rest = ns % 1'000'000ULL, digits = 6, unit = "ms";
  } else if (ns >= 1'000ULL) {
    whole = ns / 1'000ULL, rest = ns % 1'000ULL, digits = 3, unit = "\xC2\xB5s";
  } else {
    whole = ns, rest = 0, digits = 0, unit = "ns";
  }
  std::string out = std::to_string(whole);
  if (rest) {
    std::string frac = std::to_string(rest);
    // Left-pads to the unit's digit count, then trims: 12000301ns gives whole 12, rest 301,
    // "000301", "12.000301ms"; 1500000000ns gives "500000000", then "5", so "1.5s".
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

void print_line(std::string_view line) {
  static std::mutex mu;
  // The flush happens while the lock is held, so each line is fully out before another thread
  // writes.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace conventions
