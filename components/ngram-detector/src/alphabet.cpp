/*
 * Builds, once per script on first use, a hash set of every code point that ICU assigns to one of
 * eighteen Unicode scripts, and answers Alphabet queries through those sets. An alphabet's index
 * selects both its ICU script name in kScriptNames and its lazily built set in kSets, so both
 * tables must follow the Alphabet enumeration order. CharSet is an open-addressing set that grows
 * as from_char_classes inserts each script's members.
 */
#include "voxguess/alphabet.hpp"

#include <string>

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/uscript.h>

#include "voxguess/fatal.hpp"
#include "voxguess/text.hpp"

namespace voxguess {
namespace {

constexpr std::array<std::string_view, Alphabet::kCount> kScriptNames{
    "Arabic", "Armenian", "Bengali", "Cyrillic", "Devanagari", "Georgian", "Greek", "Gujarati", "Gurmukhi",
    "Han",    "Hangul",   "Hebrew",  "Hiragana", "Katakana",   "Latin",    "Tamil", "Telugu",   "Thai",
};

template <std::size_t I>
CharSet make_set() {
  return CharSet::from_char_classes({kScriptNames[I]});
}

}  // namespace

// constinit with Lazy's constexpr constructor puts these objects in place before any dynamic
// initializer runs; the ICU work happens only at the first get() of each.
constinit const Lazy<CharSet> ARABIC{&make_set<0>}, ARMENIAN{&make_set<1>}, BENGALI{&make_set<2>},
    CYRILLIC{&make_set<3>}, DEVANAGARI{&make_set<4>}, GEORGIAN{&make_set<5>}, GREEK{&make_set<6>},
    GUJARATI{&make_set<7>}, GURMUKHI{&make_set<8>}, HAN{&make_set<9>}, HANGUL{&make_set<10>},
    HEBREW{&make_set<11>}, HIRAGANA{&make_set<12>}, KATAKANA{&make_set<13>}, LATIN{&make_set<14>},
    TAMIL{&make_set<15>}, TELUGU{&make_set<16>}, THAI{&make_set<17>};

void CharSet::grow() {
  // Capacity stays a power of two, starting at 16, so mask_ can wrap probe indices; for 16 slots
  // ctz is 4 and shift_ becomes 60.
  std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<char32_t> old = std::move(slots_);
  slots_.assign(capacity, kEmpty);
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
  // Reset because reinserting the old entries counts them again.
  size_ = 0;
  for (char32_t c : old)
    if (c != kEmpty) insert(c);
}

void CharSet::insert(char32_t c) {
  // Load stays at most one half: with 16 slots the ninth insert grows the table to 32 first, so a
  // probe always reaches an empty slot.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  for (std::size_t i = slot_of(c);; i = (i + 1) & mask_) {
    if (slots_[i] == c) return;
    if (slots_[i] == kEmpty) {
      slots_[i] = c;
      ++size_;
      return;
    }
  }
}

CharSet CharSet::from_char_classes(const std::vector<std::string_view>& script_names) {
  CharSet set;
  for (std::string_view name : script_names) {
    std::string n(name);
    // A name ICU does not know ends the process.
    int32_t code = u_getPropertyValueEnum(UCHAR_SCRIPT, n.c_str());
    if (code == UCHAR_INVALID_CODE) fatal("unknown Unicode script \"" + n + "\"");
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet members;
    members.applyIntPropertyValue(UCHAR_SCRIPT, code, status);
    if (U_FAILURE(status)) fatal("cannot read the Unicode script \"" + n + "\"");
    // Members come as inclusive ranges; each code point in them is inserted one by one.
    for (int32_t r = 0; r < members.getRangeCount(); ++r)
      for (UChar32 c = members.getRangeStart(r); c <= members.getRangeEnd(r); ++c)
        set.insert(static_cast<char32_t>(c));
  }
  return set;
}

std::vector<Alphabet> Alphabet::all() {
  std::vector<Alphabet> v;
  for (std::size_t i = 0; i < kCount; ++i) v.push_back(from_index(i));
  return v;
}

std::string_view Alphabet::to_string() const { return kScriptNames[v_]; }

namespace {
constexpr std::array<const Lazy<CharSet>*, Alphabet::kCount> kSets{
    &ARABIC, &ARMENIAN, &BENGALI, &CYRILLIC, &DEVANAGARI, &GEORGIAN, &GREEK, &GUJARATI, &GURMUKHI,
    &HAN,    &HANGUL,   &HEBREW,  &HIRAGANA, &KATAKANA,   &LATIN,    &TAMIL, &TELUGU,   &THAI,
};
}  // namespace

const CharSet& Alphabet::char_set() const { return kSets[v_]->get(); }

bool Alphabet::matches(std::string_view text) const {
  const CharSet& set = char_set();
  for (std::size_t pos = 0; pos < text.size();)
    if (!set.contains(next_char(text, pos))) return false;
  return true;
}

// An alphabet used by exactly one language maps to it; one used by none or by several is left out.
std::map<Alphabet, Language> Alphabet::all_supporting_single_language() {
  std::map<Alphabet, Language> result;
  for (Alphabet alphabet : all()) {
    std::vector<Language> users;
    for (Language language : Language::all())
      for (Alphabet a : language.alphabets())
        if (a == alphabet) users.push_back(language);
    if (users.size() == 1) result.emplace(alphabet, users.front());
  }
  return result;
}

}  // namespace voxguess
