#pragma once
// The four files of the NLLB-200 1.3B model, in one dataset repository.
#include "nlp/resource.hpp"

namespace nlp::translation {

struct Resources {
  Resource vocab;   // "nllb200-1_3b/vocab": tokenizer.json
  Resource config;  // "nllb200-1_3b/config": config.json, addressed with /raw/main/
  Resource model;   // "nllb200-1_3b/model": the weights
  Resource merges;  // "nllb200-1_3b/merge": sentencepiece.bpe.model
};

// The repository is the LEXICONHAVEN_NLLB_REPO setting; hub and repository are read now.
Resources resources();

}  // namespace nlp::translation
