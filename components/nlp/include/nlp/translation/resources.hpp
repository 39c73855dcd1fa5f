#pragma once
// The four files of the NLLB-200 1.3B model, in one dataset repository, and
// the service's decoding settings.
#include "nlp/resource.hpp"
#include "transformers/generation_config.hpp"

namespace nlp::translation {

struct Resources {
  Resource vocab;   // "nllb200-1_3b/vocab": tokenizer.json
  Resource config;  // "nllb200-1_3b/config": config.json, addressed with /raw/main/
  Resource model;   // "nllb200-1_3b/model": the weights
  Resource merges;  // "nllb200-1_3b/merge": sentencepiece.bpe.model
};

// The repository is the LEXICONHAVEN_NLLB_REPO setting; hub and repository are read now.
Resources resources();

// 4 beams with early stopping, no sampling, no penalties, no minimum length,
// one sequence; the length limit is the model's (config.json). The first
// token is always the target language's.
transformers::GenerationSettings generation_settings();

}  // namespace nlp::translation
