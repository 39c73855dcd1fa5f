/*
 * Turns lines of text into character n-gram models of orders 1 to 5 for each language. The models
 * are written as brotli-compressed JSON, and classify scores text against the same models.
 * split_of puts each line into a split, and count_line fills a Counts from the lines.
 * add_floor_counts then works across all languages at once, and build_models turns counts into
 * exact fractions. The result goes either to write_model_files or to to_probability_maps and
 * classify. Floors recorded in Counts.floors let build_models keep those n-grams whatever the
 * pruning rule says.
 */
#include "detector_trainer/trainer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <set>
#include <unordered_set>

#include <brotli/encode.h>

#include "voxguess/alphabet.hpp"
#include "voxguess/detector.hpp"
#include "voxguess/json.hpp"
#include "voxguess/text.hpp"

namespace detector_trainer {

using voxguess::Fraction;
using voxguess::Language;

// The split depends only on a line's bytes, so a line lands in the same split whatever its
// position and however often it repeats.
std::uint64_t line_hash(std::string_view line) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : line) h = (h ^ c) * 0x100000001b3ull;
  // FNV's low bits mix poorly; fold the high half in before taking a remainder.
  return h ^ (h >> 32);
}

Split split_of(std::string_view line) {
  // A remainder of 0 gives Eval, 1 gives Dev and 2 to 99 give Train, so about 1% of lines each go
  // to evaluation and development.
  switch (line_hash(line) % 100) {
    case 0: return Split::Eval;
    case 1: return Split::Dev;
    default: return Split::Train;
  }
}

namespace {

// Byte offsets of the characters of a word, plus its end.
std::vector<std::size_t> char_offsets(std::string_view word) {
  // With "aé", where é is two bytes, this gives 0, 1, 3: one more entry than there are characters.
  // The bytes between offsets[i] and offsets[i+n] are then exactly n characters.
  std::vector<std::size_t> offsets;
  for (std::size_t pos = 0; pos < word.size();) {
    offsets.push_back(pos);
    voxguess::next_char(word, pos);
  }
  offsets.push_back(word.size());
  return offsets;
}

// Byte length of the first n-1 characters of an n-gram.
std::size_t prefix_bytes(std::string_view ngram) {
  // Steps back from the last byte over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the
  // final character. Both "ab" and "aé" give 1. It expects a nonempty n-gram.
  std::size_t last = ngram.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(ngram[last]) & 0xC0) == 0x80) --last;
  return last;
}

bool in_script(const std::vector<voxguess::Alphabet>& alphabets, std::string_view word) {
  for (voxguess::Alphabet a : alphabets)
    if (a.matches(word)) return true;
  return false;
}

}  // namespace

// A word that matches none of the language's alphabets is skipped whole. N-grams are taken inside
// single words only, never across a word boundary.
void count_line(Language language, std::string_view line, Counts& counts) {
  const auto alphabets = language.alphabets();
  for (const std::string& word : voxguess::split_text_into_words(line)) {
    if (!in_script(alphabets, word)) continue;
    const auto offsets = char_offsets(word);
    const std::size_t length = offsets.size() - 1;
    for (std::size_t n = 1; n <= 5; ++n) {
      // A word of fewer than n characters has no n-gram of order n or higher.
      if (length < n) break;
      auto& table = counts.ngrams[n - 1];
      for (std::size_t i = 0; i + n <= length; ++i)
        ++table[word.substr(offsets[i], offsets[i + n] - offsets[i])];
    }
  }
}

// Gives a count of 1 to each n-gram that a language lacks but another language with equal
// alphabets has seen at least min_other times. The new n-gram is also marked in floors. Orders run
// up to max_order, capped at 5.
void add_floor_counts(std::array<Counts*, Language::kCount> all, const FloorRule& rule) {
  const std::size_t orders = std::min<std::size_t>(rule.max_order, 5);
  if (orders == 0 || rule.min_other == 0) return;
  // Decided from the counts before any addition, then applied.
  std::array<std::array<std::vector<std::string>, 5>, Language::kCount> add;
  for (Language l : Language::all()) {
    if (!all[l.index()]) continue;
    const Counts& own = *all[l.index()];
    for (std::size_t n = 1; n <= orders; ++n) {
      const auto& mine = own.ngrams[n - 1];
      std::unordered_set<std::string_view> starts;
      // For n above 1, a candidate counts only if its first n-1 characters already start one of
      // the language's own n-grams. English "a" admits "añ", while "ño" is refused.
      if (n > 1)
        for (const auto& [g, c] : mine) starts.insert(std::string_view(g).substr(0, prefix_bytes(g)));
      std::set<std::string> wanted;  // sorted: the additions do not depend on hash order
      for (Language other : Language::all()) {
        if (other == l || !all[other.index()] || other.alphabets() != l.alphabets()) continue;
        for (const auto& [g, c] : all[other.index()]->ngrams[n - 1]) {
          if (c < rule.min_other || mine.count(g)) continue;
          if (n > 1 && !starts.count(std::string_view(g).substr(0, prefix_bytes(g)))) continue;
          wanted.insert(g);
        }
      }
      add[l.index()][n - 1].assign(wanted.begin(), wanted.end());
    }
  }
  for (Language l : Language::all()) {
    if (!all[l.index()]) continue;
    for (std::size_t n = 1; n <= orders; ++n)
      for (const std::string& g : add[l.index()][n - 1]) {
        all[l.index()]->ngrams[n - 1][g] += 1;
        all[l.index()]->floors[n - 1].insert(g);
      }
  }
}

namespace {

// Throws when a count exceeds 32 bits or Fraction::make rejects the pair.
Fraction fraction_of(std::uint64_t numerator, std::uint64_t denominator) {
  if (numerator > 0xFFFFFFFFull || denominator > 0xFFFFFFFFull)
    throw std::runtime_error("counts do not fit 32-bit fractions");
  auto f = Fraction::make(static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(denominator));
  if (!f) throw std::runtime_error(f.error().message);
  return *f;
}

}  // namespace

// A unigram's fraction is its count over the total of kept unigrams, so the kept unigrams sum to
// 1. For n of 2 or more, the fraction is the count over all n-grams sharing its first n-1
// characters, e.g. ab 3 of 3 starting with a. Floors are kept whatever min_count says.
std::array<OrderModel, 5> build_models(const Counts& counts, const PruneRule& rule) {
  std::array<OrderModel, 5> models;
  // Unigrams.
  {
    std::uint64_t total = 0;
    for (const auto& [g, c] : counts.ngrams[0])
      if (c >= rule.min_count[0] || counts.floors[0].count(g)) total += c;
    for (const auto& [g, c] : counts.ngrams[0])
      if (c >= rule.min_count[0] || counts.floors[0].count(g)) models[0][fraction_of(c, total)].push_back(g);
  }
  for (std::size_t n = 2; n <= 5; ++n) {
    const auto& table = counts.ngrams[n - 1];
    std::unordered_map<std::string_view, std::uint64_t> starts;
    starts.reserve(table.size());
    // The denominators sum the whole table before pruning, so a dropped n-gram still takes its
    // share. With ab 1, an 2 and añ 1, a pruned ab leaves añ at 1/4.
    for (const auto& [g, c] : table) starts[std::string_view(g).substr(0, prefix_bytes(g))] += c;
    for (const auto& [g, c] : table) {
      if (c < rule.min_count[n - 1] && !counts.floors[n - 1].count(g)) continue;
      std::uint64_t denominator = starts.at(std::string_view(g).substr(0, prefix_bytes(g)));
      models[n - 1][fraction_of(c, denominator)].push_back(g);
    }
  }
  // Sorting makes the lists independent of hash order, so the same corpus gives the same bytes.
  for (auto& model : models)
    for (auto& [f, grams] : model) std::sort(grams.begin(), grams.end());
  return models;
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

// Keys follow the iteration order of the OrderModel. Each value is that fraction's n-grams joined
// with single spaces.
std::string to_json(Language language, const OrderModel& model) {
  std::string out = "{\"language\":";
  append_json_string(out, language.serialized_name());
  out += ",\"ngrams\":{";
  bool first = true;
  for (const auto& [fraction, grams] : model) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, fraction.to_string());
    out.push_back(':');
    std::string joined;
    for (std::size_t i = 0; i < grams.size(); ++i) {
      if (i) joined.push_back(' ');
      joined += grams[i];
    }
    append_json_string(out, joined);
  }
  out += "}}";
  return out;
}

std::string brotli_compress(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // BrotliEncoderMaxCompressedSize returns 0 when it cannot bound the input, hence the fallback.
  // size goes in as the buffer capacity and comes back as the stream length.
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::array<WrittenFile, 5> write_model_files(const std::string& dir, Language language,
                                             const std::array<OrderModel, 5>& models, int quality) {
  std::array<WrittenFile, 5> written;
  // Files go under dir/directory_name(). Any existing file is truncated, one per order from 1 to
  // 5.
  std::filesystem::path folder = std::filesystem::path(dir) / language.directory_name();
  std::filesystem::create_directories(folder);
  for (std::size_t n = 1; n <= 5; ++n) {
    std::string json = to_json(language, models[n - 1]);
    std::string br = brotli_compress(json, quality);
    std::filesystem::path path = folder / voxguess::model_file_name(n);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(br.data(), static_cast<std::streamsize>(br.size()));
    out.close();
    // Checked after close, so errors on the final flush are caught as well.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    WrittenFile& w = written[n - 1];
    for (const auto& [f, g] : models[n - 1]) w.ngrams += g.size();
    w.json_bytes = json.size();
    w.compressed_bytes = br.size();
  }
  return written;
}

LoadedModels to_probability_maps(const std::array<OrderModel, 5>& models) {
  LoadedModels maps;
  for (std::size_t n = 0; n < 5; ++n) {
    std::size_t total = 0;
    for (const auto& [f, grams] : models[n]) total += grams.size();
    maps[n].reserve(total);
    for (const auto& [f, grams] : models[n])
      for (const std::string& g : grams) maps[n].insert(g, f.to_f64());
  }
  return maps;
}

std::optional<Language> classify(const std::array<LoadedModels, Language::kCount>& models,
                                 const voxguess::LanguageSet& languages, std::string_view text) {
  static const auto detector = voxguess::LanguageDetector::from(Language::all(), 0.0, false, false);
  const auto words = voxguess::split_text_into_words(text);
  if (words.empty()) return std::nullopt;
  // Rules come first: a language decided by the rules, or a filter leaving one candidate, is
  // returned without scoring.
  if (auto l = detector.detect_language_with_rules(words, languages)) return l;
  const auto filtered = detector.filter_languages_by_rules(words, languages);
  if (filtered.size() == 1) return *filtered.begin();

  std::size_t letters = 0;
  for (const auto& w : words) letters += voxguess::char_count(w);
  // At 120 letters or more only trigrams are scored, otherwise orders 1 to 5.
  const std::size_t first_order = letters >= 120 ? 3 : 1, last_order = letters >= 120 ? 3 : 5;

  std::array<double, Language::kCount> score{};
  std::array<std::size_t, Language::kCount> known_unigrams{};
  for (std::size_t n = first_order; n <= last_order; ++n) {
    std::unordered_set<std::string_view> grams;
    for (const auto& w : words) {
      const auto offsets = char_offsets(w);
      // i + n < offsets.size() keeps the n-gram inside the word. The set scores each distinct
      // n-gram once.
      for (std::size_t i = 0; i + n < offsets.size(); ++i)
        grams.insert(std::string_view(w).substr(offsets[i], offsets[i + n] - offsets[i]));
    }
    for (Language l : filtered) {
      const LoadedModels& m = models[l.index()];
      for (std::string_view g : grams) {
        // Back off through ever shorter prefixes to the first known piece.
        for (std::string_view piece = g; !piece.empty(); piece = piece.substr(0, prefix_bytes(piece))) {
          double p = m[voxguess::char_count(piece) - 1].get(piece);
          if (p > 0.0) {
            score[l.index()] += std::log(p);
            if (n == 1) ++known_unigrams[l.index()];
            break;
          }
        }
      }
    }
  }
  std::optional<Language> best;
  double best_score = 0.0;
  for (Language l : filtered) {
    double s = score[l.index()];
    // For short texts the score summed over all orders is divided by the number of known unigrams.
    if (first_order == 1 && known_unigrams[l.index()] > 0) s /= static_cast<double>(known_unigrams[l.index()]);
    // Log probabilities are at most 0, so a zero score means nothing matched and the language is
    // skipped. The highest score wins, and a tie keeps the earlier language.
    if (s == 0.0) continue;
    if (!best || s > best_score) best = l, best_score = s;
  }
  return best;
}

}  // namespace detector_trainer
