/*
 * Lists the four NLLB files of the configured dataset repository under cache keys that start with
 * "nllb200-1_3b/". Only config.json is fetched through the raw path.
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

}  // namespace nlp::translation
