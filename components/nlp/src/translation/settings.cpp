/*
 * Gives the NLLB files together with the translation generation settings. These use deterministic
 * beam search with four beams, no minimum length and no max_length of their own.
 */
#include "nlp/translation/resources.hpp"

#include "host/config.hpp"

namespace nlp::translation {

Resources resources() {
  const std::string repo = host::cfg::nllb_repo();
  return Resources{
      {"nllb200-1_3b/vocab", hub_dataset_file(repo, "tokenizer.json")},
      {"nllb200-1_3b/config", hub_dataset_file(repo, "config.json", true)},
      {"nllb200-1_3b/model", hub_dataset_file(repo, kWeightsFile)},
      {"nllb200-1_3b/merge", hub_dataset_file(repo, "sentencepiece.bpe.model")},
  };
}

transformers::GenerationSettings generation_settings() {
  transformers::GenerationSettings g;
  g.num_beams = 4;
  g.early_stopping = true;
  g.length_penalty = 1.0;
  // Zero turns off n-gram repetition blocking, where summarization uses 3.
  g.no_repeat_ngram_size = 0;
  g.min_length = 0;
  g.repetition_penalty = 1.0;
  g.do_sample = false;
  g.num_return_sequences = 1;
  return g;
}

}  // namespace nlp::translation
