/*
 * Chooses a summarization family from a request name and gives the four files of each family as
 * cache key and URL pairs, in the order vocabulary, config, weights and merges. kFiles maps the
 * library's family names to functions that build those lists. A name that is not a summarization
 * family of the library gets Bart, and so does a family that kFiles lacks. generation_settings
 * holds the beam search values used for every family.
 */
#include "nlp/summarization/model.hpp"

#include "host/config.hpp"
#include "transformers/families.hpp"

namespace nlp::summarization {

namespace {

// The family every other model name selects.
constexpr std::string_view kDefaultFamily = "Bart";

// The vocabulary and merges come from the roberta-large repository, while the config and weights
// come from bart-large-cnn.
Resources bart() {
  return {{"bart-cnn/vocab", hub_file("roberta-large", "vocab.json")},
          {"bart-cnn/config", hub_file("facebook/bart-large-cnn", "config.json")},
          {"bart-cnn/model", hub_file("facebook/bart-large-cnn", kWeightsFile)},
          Resource{"bart-cnn/merges", hub_file("roberta-large", "merges.txt")}};
}

Resources t5() {
  return {{"t5-base/spiece", hub_file("t5-base", "spiece.model")},
          {"t5-base/config", hub_file("t5-base", "config.json")},
          {"t5-base/model", hub_file("t5-base", kWeightsFile)},
          std::nullopt};
}

Resources long_t5() {
  // The repository is read from host configuration on every call, so a changed setting shows in
  // the next result.
  const std::string repo = host::cfg::longt5_repo();
  return {{"longt5-tglobal-base-book-summary/spiece", hub_file(repo, "spiece.model")},
          {"longt5-tglobal-base-book-summary/config", hub_file(repo, "config.json")},
          {"longt5-tglobal-base-book-summary/model", hub_file(repo, kWeightsFile)},
          std::nullopt};
}

Resources pegasus() {
  // One SentencePiece file fills both the vocabulary slot and the merges slot.
  Resource spiece{"pegasus-cnn_dailymail/spiece", hub_file("google/pegasus-cnn_dailymail", "spiece.model")};
  return {spiece,
          {"pegasus-cnn_dailymail/config", hub_file("google/pegasus-cnn_dailymail", "config.json")},
          {"pegasus-cnn_dailymail/model", hub_file("google/pegasus-cnn_dailymail", kWeightsFile)},
          spiece};
}

Resources prophetnet() {
  const std::string repo = "microsoft/prophetnet-large-uncased-cnndm";
  // The ProphetNet vocabulary is its own prophetnet.tokenizer file, and it has no merges.
  return {{"prophetnet-large-uncased-cnndm/vocab", hub_file(repo, "prophetnet.tokenizer")},
          {"prophetnet-large-uncased-cnndm/config", hub_file(repo, "config.json")},
          {"prophetnet-large-uncased-cnndm/model", hub_file(repo, kWeightsFile)},
          std::nullopt};
}

// The files of each summarization family, by the library's name for it.
struct FamilyFiles {
  std::string_view family;
  // A function pointer, so only the list for the requested family is built.
  Resources (*files)();
};
constexpr FamilyFiles kFiles[] = {
    {"Bart", bart}, {"T5", t5}, {"LongT5", long_t5}, {"Pegasus", pegasus}, {"ProphetNet", prophetnet},
};

}  // namespace

// The name must equal the library's family name exactly: "BART", "t5", "" and "Pegasus " all
// become Bart.
SummarizationModelType model_type_from_name(std::string_view name) {
  if (transformers::family_task(name) == transformers::Task::Summarization) return {std::string(name)};
  return {std::string(kDefaultFamily)};
}

Resources resources(const SummarizationModelType& type) {
  for (const auto& f : kFiles) {
    if (f.family == type.family) return f.files();
  }
  // A family string with no entry in kFiles gets Bart's files rather than an error.
  return bart();
}

// Deterministic beam search with three beams and no sampling. Output length is held between 56 and
// 142, and no three-token sequence may appear twice.
transformers::GenerationSettings generation_settings() {
  transformers::GenerationSettings g;
  g.min_length = 56;
  g.max_length = 142;
  g.do_sample = false;
  g.early_stopping = true;
  g.num_beams = 3;
  g.temperature = 1.0;
  g.top_k = 50;
  g.top_p = 1.0;
  g.repetition_penalty = 1.0;
  g.length_penalty = 1.0;
  g.no_repeat_ngram_size = 3;
  g.num_return_sequences = 1;
  return g;
}

}  // namespace nlp::summarization
