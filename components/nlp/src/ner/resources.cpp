/*
 * Maps each entity-recognition language to a hub repository and a cache key prefix. resource()
 * finds the table row for a language's code and returns the key "<prefix>/<role>" with that
 * repository's hub URL for the file. For example, eng with role config gives key
 * "xlm-roberta-ner-en/config" and URL
 * "<hub>/xlm-roberta-large-finetuned-conll03-english/resolve/main/config.json". Any other code
 * gives nullopt. detail::target_languages turns the same rows into the supported language list,
 * keeping the order of the rows.
 */
#include <cstdio>
#include <cstdlib>

#include "nlp/ner/model.hpp"

namespace nlp::ner {

namespace {

struct Repository {
  std::string_view code;
  std::string_view key_prefix;
  std::string_view repository;
};

constexpr Repository kRepositories[] = {
    {"eng", "xlm-roberta-ner-en", "xlm-roberta-large-finetuned-conll03-english"},
    {"deu", "xlm-roberta-ner-de", "xlm-roberta-large-finetuned-conll03-german"},
    {"nld", "xlm-roberta-ner-nl", "xlm-roberta-large-finetuned-conll02-dutch"},
    {"spa", "xlm-roberta-ner-es", "xlm-roberta-large-finetuned-conll02-spanish"},
};

std::optional<Resource> resource(const host::language::Language& language, std::string_view role,
                                 std::string_view file) {
  for (const auto& r : kRepositories) {
    // The match is exact and case-sensitive, so "ENG" or "en" find no row even when the language
    // name is English.
    if (r.code != language.code) continue;
    return Resource{std::string(r.key_prefix) + "/" + std::string(role), hub_file(r.repository, file)};
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

const host::language::LanguageSupport& target_languages() {
  // The list is built once, on first use. A code that fails to convert stops the program with its
  // error text rather than leaving a shorter list.
  static const host::language::LanguageSupport table = [] {
    host::language::LanguageSupport s;
    for (const auto& r : kRepositories) {
      auto l = host::language::Language::try_from(r.code);
      if (!l) {
        std::fprintf(stderr, "entity recognition table: %s\n", l.error().text().c_str());
        std::abort();
      }
      s.languages.push_back(*l);
    }
    return s;
  }();
  return table;
}

}  // namespace detail

std::optional<Resource> Model::model_resource(const host::language::Language& language) {
  return resource(language, "model", kWeightsFile);
}
std::optional<Resource> Model::config_resource(const host::language::Language& language) {
  return resource(language, "config", "config.json");
}
std::optional<Resource> Model::vocabulary_resource(const host::language::Language& language) {
  // The vocabulary is cached under the role "spiece", although the file it fetches is
  // sentencepiece.bpe.model.
  return resource(language, "spiece", "sentencepiece.bpe.model");
}

}  // namespace nlp::ner
