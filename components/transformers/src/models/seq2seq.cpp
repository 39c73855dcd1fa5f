/*
 * Maps each encoder-decoder ModelKind to a display name, a build function and a flag through a
 * fixed table. find_seq2seq_family scans the table in order and returns the entry for that kind,
 * or nullptr for a kind the table lacks.
 */
#include "models/seq2seq.hpp"

#include <array>

#include "models/bart_like.hpp"
#include "models/prophetnet.hpp"
#include "models/t5.hpp"

namespace transformers::models {

namespace {

// One entry per encoder-decoder family.
const Seq2SeqFamily kFamilies[] = {
    {ModelKind::Nllb, "NLLB", &build_bart_like, false},
    {ModelKind::Bart, "BART", &build_bart_like, true},
    {ModelKind::Pegasus, "Pegasus", &build_bart_like, false},
    {ModelKind::T5, "T5", &build_t5, false},
    {ModelKind::LongT5, "LongT5", &build_t5, false},
    {ModelKind::ProphetNet, "ProphetNet", &build_prophetnet, false},
};

}  // namespace

const Seq2SeqFamily* find_seq2seq_family(ModelKind kind) {
  for (const auto& f : kFamilies) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

}  // namespace transformers::models
