/*
 * direction_passes lists one direction's passes as views into the Transliterator's tables, so
 * those views last only as long as the Transliterator does. translit_by_passes feeds the text
 * through replace_all once per pass, each pass seeing the previous pass's output.
 */
#include "scriptshift/passes.hpp"

namespace scriptshift::passes {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search, or a search with no hit, returns an unchanged copy.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  std::size_t hit = text.find(from);
  if (hit == std::string_view::npos) return std::string(text);
  // Growing replacements reserve an extra half of the text size as a guess; append still grows
  // past it when needed.
  out.reserve(text.size() + (to.size() > from.size() ? text.size() / 2 : 0));
  while (hit != std::string_view::npos) {
    out.append(text.substr(start, hit - start));
    out.append(to);
    // The search resumes after each match, so matches never overlap: aa in aaa is replaced once.
    start = hit + from.size();
    hit = text.find(from, start);
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> direction_passes(
    const transliterator::Transliterator& t, bool reverse) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  auto script_to_latin = [&](const std::optional<transliterator::ReplacementTable>& table) {
    if (!table) return;
    for (const auto& [script, latin] : *table) out.emplace_back(script, latin);
  };
  auto by_direction = [&](const transliterator::ReplacementTable& table) {
    for (const auto& [script, latin] : table) {
      if (reverse)
        out.emplace_back(latin, script);
      else
        out.emplace_back(script, latin);
    }
  };
  if (reverse) {
    // Letters of the pack's own script in a Latin text are first flattened
    // to Latin, so the passes below write them in the pack's letters again.
    script_to_latin(t.reverse_specific_mapping);
    script_to_latin(t.reverse_specific_pre_processor_mapping);
  }
  // The pre-processor runs before the mapping. In serbian reverse, lj becomes љ before the
  // single-letter passes can split it into лј.
  if (t.pre_processor_mapping) by_direction(*t.pre_processor_mapping);
  by_direction(t.mapping);
  return out;
}

std::string translit_by_passes(const transliterator::Transliterator& t, std::string_view text, bool reverse) {
  std::string work(text);
  for (const auto& [from, to] : direction_passes(t, reverse)) work = replace_all(work, from, to);
  return work;
}

}  // namespace scriptshift::passes
