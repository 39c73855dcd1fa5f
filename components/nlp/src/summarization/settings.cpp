#include "nlp/summarization/model.hpp"

#include "host/config.hpp"

namespace nlp::summarization {

SummarizationModelType model_type_from_name(std::string_view name) {
  if (name == "T5") return SummarizationModelType::T5;
  if (name == "LongT5") return SummarizationModelType::LongT5;
  if (name == "Pegasus") return SummarizationModelType::Pegasus;
  if (name == "ProphetNet") return SummarizationModelType::ProphetNet;
  return SummarizationModelType::BART;
}

Resources resources(SummarizationModelType type) {
  switch (type) {
    case SummarizationModelType::T5:
      return {{"t5-base/spiece", hub_file("t5-base", "spiece.model")},
              {"t5-base/config", hub_file("t5-base", "config.json")},
              {"t5-base/model", hub_file("t5-base", kWeightsFile)},
              std::nullopt};
    case SummarizationModelType::LongT5: {
      const std::string repo = host::cfg::longt5_repo();
      return {{"longt5-tglobal-base-book-summary/spiece", hub_file(repo, "spiece.model")},
              {"longt5-tglobal-base-book-summary/config", hub_file(repo, "config.json")},
              {"longt5-tglobal-base-book-summary/model", hub_file(repo, kWeightsFile)},
              std::nullopt};
    }
    case SummarizationModelType::Pegasus: {
      Resource spiece{"pegasus-cnn_dailymail/spiece", hub_file("google/pegasus-cnn_dailymail", "spiece.model")};
      return {spiece,
              {"pegasus-cnn_dailymail/config", hub_file("google/pegasus-cnn_dailymail", "config.json")},
              {"pegasus-cnn_dailymail/model", hub_file("google/pegasus-cnn_dailymail", kWeightsFile)},
              spiece};
    }
    case SummarizationModelType::ProphetNet:
      return {{"prophetnet-large-uncased-cnndm/vocab",
               hub_file("microsoft/prophetnet-large-uncased-cnndm", "prophetnet.tokenizer")},
              {"prophetnet-large-uncased-cnndm/config", hub_file("microsoft/prophetnet-large-uncased-cnndm", "config.json")},
              {"prophetnet-large-uncased-cnndm/model", hub_file("microsoft/prophetnet-large-uncased-cnndm", kWeightsFile)},
              std::nullopt};
    case SummarizationModelType::BART:
      break;
  }
  return {{"bart-cnn/vocab", hub_file("roberta-large", "vocab.json")},
          {"bart-cnn/config", hub_file("facebook/bart-large-cnn", "config.json")},
          {"bart-cnn/model", hub_file("facebook/bart-large-cnn", kWeightsFile)},
          Resource{"bart-cnn/merges", hub_file("roberta-large", "merges.txt")}};
}

transformers::GenerationConfig generation_settings() {
  transformers::GenerationConfig g;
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
