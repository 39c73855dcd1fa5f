// XLM-RoBERTa token classification against the tiny reference model
// (fixtures/xlm-roberta-…-tiny/ref.json: ids, states, logits, per-piece labels
// and scores, merged entities), the merge and window rules, and texts longer
// than the model takes.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "compute.hpp"
#include "models/family.hpp"
#include "models/xlm_roberta.hpp"
#include "test_support.hpp"
#include "pipelines/token_windows.hpp"
#include "transformers/config.hpp"
#include "transformers/pipelines.hpp"
#include "transformers/sentencepiece.hpp"

using namespace transformers;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kDir = fs::path(LH_REF_MODELS_DIR) / "xlm-roberta-large-finetuned-conll03-english-tiny";

// The tolerance is relative to the expected value b once its size passes 1, else absolute: for b =
// 200 any a within 0.02 passes, for b = 0.3 only within 0.0001.
bool close(double a, double b) { return std::abs(a - b) <= 1e-4 * std::max(1.0, std::abs(b)); }
#define EXPECT_CLOSE(a, b) EXPECT_PRED2(close, a, b)

json reference() { return json::parse(transformers::testing::slurp(kDir / "ref.json")); }

// Only the weights file varies; config and vocabulary always come from the tiny reference model,
// so a test can swap in changed weights of the same shapes.
TokenClassificationPipelineOptions options(const fs::path& weights = kDir / "model.safetensors") {
  TokenClassificationPipelineOptions o;
  o.weights = weights.string();
  o.config = (kDir / "config.json").string();
  o.vocab = (kDir / "sentencepiece.bpe.model").string();
  o.device = Device::Mps;  // no Apple GPU here: the CPU
  return o;
}

// The parts of the model that load() assembles, so tests can call the network and tokenizer
// directly, without the pipeline.
struct Model {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<models::XlmRobertaForTokenClassification> net;
  XlmRobertaConfig config;
};

// Each failing step records a test failure and leaves its member default; if the weights cannot be
// opened it returns at once with net null, so callers must check m.net before use.
Model load(const fs::path& weights = kDir / "model.safetensors") {
  transformers::detail::configure_compute_threads();  // as the pipeline does
  Model m;
  auto tok = load_tokenizer(TokenizerKind::XlmRoberta, {(kDir / "sentencepiece.bpe.model").string(), ""});
  EXPECT_TRUE(tok.ok());
  if (tok.ok()) m.tokenizer = *tok;
  auto c = read_config((kDir / "config.json").string(), parse_xlm_roberta_config);
  EXPECT_TRUE(c.ok());
  if (c.ok()) m.config = *c;
  auto file = SafeTensors::open(weights.string());
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
  if (!file.ok()) return m;
  WeightReader w(*file);
  auto net = models::XlmRobertaForTokenClassification::build(m.config, w);
  EXPECT_TRUE(net.ok()) << (net.ok() ? "" : net.error());
  // The reader's finish is expected to succeed once the build has read its tensors.
  EXPECT_TRUE(w.finish().ok());
  if (net.ok()) m.net = std::move(*net);
  return m;
}

// A batch of one row: shape {1, number of ids}.
at::Tensor row_of(const std::vector<int64_t>& ids) {
  return at::tensor(ids, at::TensorOptions().dtype(at::kLong)).view({1, -1});
}

// Compares a tensor with the reference's summary of it: the shape, the first and last eight values
// and, in double precision, the sum and the sum of absolute values. The tensor needs at least
// eight elements.
void expect_stats(const at::Tensor& t, const json& s) {
  ASSERT_EQ(t.sizes().vec(), s["shape"].get<std::vector<int64_t>>());
  at::Tensor flat = t.flatten().contiguous();
  const int64_t n = flat.numel();
  for (int64_t i = 0; i < 8; ++i) {
    EXPECT_CLOSE(flat[i].item<double>(), s["first8"][i].get<double>());
    EXPECT_CLOSE(flat[n - 8 + i].item<double>(), s["last8"][i].get<double>());
  }
  at::Tensor wide = flat.to(at::kDouble);
  EXPECT_CLOSE(wide.sum().item<double>(), s["sum"].get<double>());
  EXPECT_CLOSE(wide.abs().sum().item<double>(), s["abs_sum"].get<double>());
}

// Entities must match the reference in count and order; word_start and word_end are word indices,
// both inclusive.
void expect_entities(const std::vector<TokenEntity>& got, const json& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("entity " + std::to_string(i));
    EXPECT_EQ(got[i].label, want[i]["type"].get<std::string>());
    EXPECT_EQ(got[i].word, want[i]["text"].get<std::string>());
    EXPECT_EQ(got[i].word_start, want[i]["word_start"].get<std::size_t>());
    EXPECT_EQ(got[i].word_end, want[i]["word_end"].get<std::size_t>());
    EXPECT_CLOSE(got[i].score, want[i]["score"].get<double>());
  }
}

// Follows each reference case through every stage: the tokenizer's ids, the word-by-word pieces,
// the piece strings, the encoder's last states, the logits, and per piece the argmax label, its
// name and its softmax probability.
TEST(XlmRoberta, PiecesStatesLogitsLabelsAndScoresOfTheReference) {
  json ref = reference();
  Model m = load();
  ASSERT_TRUE(m.net);
  auto sp = SentencePiece::load((kDir / "sentencepiece.bpe.model").string());
  ASSERT_TRUE(sp.ok());
  for (const auto& c : ref["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    const auto want_ids = c["input_ids"].get<std::vector<int64_t>>();
    auto ids = m.tokenizer->encode(text);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(std::vector<int64_t>(ids->begin(), ids->end()), want_ids);
    // The pipeline tokenizes word by word: the same pieces.
    std::vector<int64_t> by_words{0};
    for (const auto& w : tokcls::split_words(*m.tokenizer, text)) by_words.insert(by_words.end(), w.pieces.begin(), w.pieces.end());
    by_words.push_back(2);
    EXPECT_EQ(by_words, want_ids);
    // The first and last ids are the framing tokens and have no piece string here; every other id
    // is one above the SentencePiece model's own index, hence the minus one.
    for (std::size_t i = 1; i + 1 < want_ids.size(); ++i) {
      EXPECT_EQ(sp->id_to_piece(static_cast<int>(want_ids[i]) - 1), c["tokens"][i].get<std::string>());
    }

    at::Tensor input = row_of(want_ids);
    at::Tensor mask = at::ones_like(input);
    expect_stats(m.net->encode(input, mask)[0], c["encoder_last_hidden_state"]);
    at::Tensor logits = m.net->logits(input, mask)[0];
    expect_stats(logits, c["logits"]);
    // Scores are the softmax over labels, in double, taken at the argmax label.
    at::Tensor probs = logits.to(at::kDouble).softmax(-1);
    for (int64_t p = 0; p < logits.size(0); ++p) {
      const int64_t label = logits[p].argmax().item<int64_t>();
      EXPECT_EQ(label, c["label_ids"][p].get<int64_t>()) << "piece " << p;
      EXPECT_EQ(m.config.id2label.at(label), c["labels"][p].get<std::string>());
      EXPECT_CLOSE(probs[p][label].item<double>(), c["scores"][p].get<double>());
    }
  }
}

// Each text alone must give the reference's entities, and so must all of them run together.
TEST(XlmRoberta, PipelineMergesTheReferenceEntitiesOneTextAtATimeAndInABatch) {
  json ref = reference();
  auto p = TokenClassificationPipeline::build(options());
  ASSERT_TRUE(p.ok()) << p.error();
  std::vector<std::string> texts;
  for (const auto& c : ref["cases"]) {
    texts.push_back(c["text"]);
    auto one = p->predict({texts.back()});
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_EQ(one->size(), 1u);
    SCOPED_TRACE(texts.back());
    expect_entities(one->front(), c["word_entities"]);
  }
  // Padded together in one batch, in the order given.
  texts.push_back("");
  // The empty text at the end shares the padded batch with the others: it must yield no entities
  // and leave theirs unchanged.
  auto all = p->predict(texts);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), texts.size());
  for (std::size_t i = 0; i < ref["cases"].size(); ++i) expect_entities((*all)[i], ref["cases"][i]["word_entities"]);
  EXPECT_TRUE(all->back().empty());
}

// What the family's build reads for a config.json (its build run on a recorder).
ModelLayout layout_of(const std::string& config_json) {
  // On failure this records a test failure and returns an empty layout, so the comparisons that
  // follow fail instead of reading an invalid result.
  auto l = models::model_layout(*models::find_family("XLM-RoBERTa"), config_json);
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
  return l.ok() ? *l : ModelLayout{};
}

// The tiny configuration must match the reference's own count; the large configuration's count is
// a fixed figure.
TEST(XlmRoberta, ParameterCounts) {
  EXPECT_EQ(layout_of(transformers::testing::slurp(kDir / "config.json")).weights,
            reference()["weights"]["n_params"].get<int64_t>());
  // xlm-roberta-large-finetuned-conll03-english
  const ModelLayout large = layout_of(R"({"vocab_size": 250002, "hidden_size": 1024, "num_hidden_layers": 24,
    "num_attention_heads": 16, "intermediate_size": 4096, "max_position_embeddings": 514, "type_vocab_size": 1,
    "pad_token_id": 1, "id2label": {"0": "B-LOC", "1": "B-MISC", "2": "B-ORG", "3": "I-LOC", "4": "I-MISC",
    "5": "I-ORG", "6": "I-PER", "7": "O"}})");
  EXPECT_EQ(large.weights, 558849032);
}

// The tensors the model's build reads are those of the hub file, and their
// sizes add up to the parameter count.
TEST(XlmRoberta, FileLayout) {
  // Both lists are sorted by name, so the order in which the build reads tensors does not matter;
  // the summed element counts must equal the layout's weight count.
  auto file = SafeTensors::open((kDir / "model.safetensors").string());
  ASSERT_TRUE(file.ok());
  std::vector<std::pair<std::string, std::vector<int64_t>>> in_file;
  for (const auto& e : (*file)->header().tensors) in_file.push_back({e.name, e.shape});
  std::sort(in_file.begin(), in_file.end());
  const ModelLayout l = layout_of(transformers::testing::slurp(kDir / "config.json"));
  std::vector<std::pair<std::string, std::vector<int64_t>>> read;
  int64_t n = 0;
  for (const auto& t : l.tensors) {
    read.push_back({t.name, t.shape});
    n += t.numel();
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, in_file);
  EXPECT_EQ(n, l.weights);
}

// Three refusals: an unsupported family name, a missing weights file whose path the error must
// name, and weights of another model, where the error must name the first tensor it lacks.
TEST(XlmRoberta, BuildErrorsAreClear) {
  auto o = options();
  o.family = "Bart";
  EXPECT_FALSE(TokenClassificationPipeline::build(o).ok());
  o = options(kDir / "missing.safetensors");
  auto missing = TokenClassificationPipeline::build(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing.safetensors"), std::string::npos) << missing.error();
  // A weights file of another model: the first tensor it lacks is named.
  o = options(fs::path(LH_REF_MODELS_DIR) / "t5-base-tiny" / "model.safetensors");
  auto other = TokenClassificationPipeline::build(o);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("roberta.embeddings.word_embeddings.weight"), std::string::npos) << other.error();
}

// The merge rule of whole entities, on word labels given directly.
TEST(TokenWindows, MergeRule) {
  // Label 5 has no B- or I- prefix, to check that such a label still groups into an entity of its
  // own type.
  const tokcls::LabelNames names{{0, "B-PER"}, {1, "I-PER"}, {2, "B-LOC"}, {3, "I-LOC"}, {4, "O"}, {5, "MISC"}};
  struct Case {
    const char* name;
    std::vector<int64_t> labels;
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> want;  // type, first word, last word
  };
  const Case cases[] = {
      {"B I merge", {0, 1}, {{"PER", 0, 1}}},
      {"I I merge", {1, 1, 1}, {{"PER", 0, 2}}},
      {"B B stay apart", {0, 0}, {{"PER", 0, 0}, {"PER", 1, 1}}},
      {"I of another type starts anew", {0, 3}, {{"PER", 0, 0}, {"LOC", 1, 1}}},
      {"O breaks an entity", {1, 4, 1}, {{"PER", 0, 0}, {"PER", 2, 2}}},
      {"O only", {4, 4}, {}},
      {"a label without prefix continues its type", {5, 5, 4}, {{"MISC", 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tokcls::Word> words;
    std::vector<tokcls::WordLabel> labels;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      words.push_back({"w" + std::to_string(i), {1}});
      labels.push_back({c.labels[i], 0.5 + 0.1 * static_cast<double>(i)});
    }
    auto got = tokcls::merge_entities(words, labels, names);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto [type, first, last] = c.want[i];
      EXPECT_EQ(got[i].label, type);
      EXPECT_EQ(got[i].word_start, first);
      EXPECT_EQ(got[i].word_end, last);
      std::string text;
      double score = 1;
      for (std::size_t w = first; w <= last; ++w) {
        text += (w > first ? " w" : "w") + std::to_string(w);
        score *= labels[w].score;
      }
      EXPECT_EQ(got[i].word, text);
      EXPECT_DOUBLE_EQ(got[i].score, score);
    }
  }
}

// Fifty random plans with budgets of 20 to 119 pieces; every fifth round allows words of up to 60
// pieces, so some words exceed the budget. Every window must be non-empty and fit the budget, the
// first must start at word 0 and the last end after the last word, both ends must rise strictly,
// and each window must start no later than the previous one ends, so no word falls between
// windows.
TEST(TokenWindows, WindowsFitOverlapAndCoverEveryWord) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> counts(1 + rng() % 400);
    for (auto& c : counts) c = 1 + rng() % (round % 5 == 0 ? 60 : 6);
    const std::size_t budget = 20 + rng() % 100, overlap = budget / 4;
    auto windows = tokcls::plan_windows(counts, budget, overlap);
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.front().begin, 0u);
    EXPECT_EQ(windows.back().end, counts.size());
    for (std::size_t k = 0; k < windows.size(); ++k) {
      std::size_t pieces = 0;
      // A word longer than the budget is counted as the whole budget, since it takes up a window
      // alone.
      for (std::size_t i = windows[k].begin; i < windows[k].end; ++i) pieces += std::min(counts[i], budget);
      EXPECT_LE(pieces, budget);
      EXPECT_LT(windows[k].begin, windows[k].end);
      if (k > 0) {
        EXPECT_GT(windows[k].begin, windows[k - 1].begin);
        EXPECT_GT(windows[k].end, windows[k - 1].end);
        EXPECT_LE(windows[k].begin, windows[k - 1].end);  // no word left out
      }
    }
  }
  // No words give no windows.
  EXPECT_TRUE(tokcls::plan_windows({}, 10, 2).empty());
  // A word longer than a window fills one alone.
  auto big = tokcls::plan_windows({3, 50, 3}, 10, 2);
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[1].begin, 1u);
  EXPECT_EQ(big[1].end, 2u);
}

// Where two windows overlap, an entity comes whole from the window in which
// it lies further from the edge, even when the other window labels it too.
TEST(TokenWindows, AnEntityInTheOverlapComesWholeFromOneWindow) {
  const tokcls::LabelNames names{{0, "B-PER"}, {1, "I-PER"}, {2, "O"}, {3, "B-LOC"}, {4, "I-LOC"}};
  const std::vector<std::size_t> counts(20, 1);
  const std::vector<tokcls::Window> windows{{0, 12}, {8, 20}};  // overlap: words 8…11, middle at 10
  // Every word of a window is labelled O with score 0.9 except the listed ones, which get their
  // label with score 0.5 in the left window and 0.6 in the right, so the entity's score shows
  // which window it came from.
  auto labels_of = [&](std::size_t k, std::vector<std::pair<std::size_t, int64_t>> set) {
    std::vector<tokcls::WordLabel> l(windows[k].end - windows[k].begin, {2, 0.9});
    for (auto [word, label] : set) l[word - windows[k].begin] = {label, k == 0 ? 0.5 : 0.6};
    return l;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, int64_t>> left, right;
    std::tuple<std::string, std::size_t, std::size_t, double> want;
  };
  // The expected scores trace the winning window: three words from the left give 0.5³ = 0.125,
  // three from the right give 0.6³ = 0.216. Because the whole entity comes from one window, a
  // single entity results, not a mixture of PER and LOC.
  const Case cases[] = {
      // Words 9–10 cross the middle; the left window sees them further from its edge.
      {"left of the middle", {{8, 0}, {9, 1}, {10, 1}}, {{8, 3}, {9, 4}, {10, 4}}, {"PER", 8, 10, 0.125}},
      {"right of the middle", {{9, 0}, {10, 1}, {11, 1}}, {{9, 3}, {10, 4}, {11, 4}}, {"LOC", 9, 11, 0.216}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the two windows' labels into one label per word of the whole text before merging.
    auto word_labels = tokcls::stitch(windows, {labels_of(0, c.left), labels_of(1, c.right)}, counts, names);
    std::vector<tokcls::Word> words;
    for (std::size_t i = 0; i < counts.size(); ++i) words.push_back({"w" + std::to_string(i), {1}});
    auto got = tokcls::merge_entities(words, word_labels, names);
    ASSERT_EQ(got.size(), 1u);
    auto [type, first, last, score] = c.want;
    EXPECT_EQ(got[0].label, type);
    EXPECT_EQ(got[0].word_start, first);
    EXPECT_EQ(got[0].word_end, last);
    EXPECT_DOUBLE_EQ(got[0].score, score);
  }
}

// ---- Texts longer than one window ----

fs::path temp_dir() {
  // A single directory per process, created on first use and removed with its contents when the
  // program ends; the error_code overload keeps the removal from throwing during shutdown.
  static const struct Dir {
    // The process id in the name keeps test processes that run at the same time apart.
    fs::path path = fs::temp_directory_path() / ("lh-tokcls-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// The reference model with its attention outputs and positions zeroed: every
// token's label depends on that token alone, wherever it stands, so the
// labels of a long text are known from its words.
fs::path context_free_weights() {
  // Written once per process and reused by later calls.
  fs::path out = temp_dir() / "context-free.safetensors";
  if (fs::exists(out)) return out;
  auto file = SafeTensors::open((kDir / "model.safetensors").string());
  EXPECT_TRUE(file.ok());
  std::vector<std::pair<std::string, at::Tensor>> tensors;
  for (const auto& e : (*file)->header().tensors) {
    // clone gives a tensor of its own to zero and write out.
    at::Tensor t = (*file)->get(e.name)->clone();
    if (e.name.find("attention.output.dense.weight") != std::string::npos ||
        e.name.find("position_embeddings") != std::string::npos) {
      t.zero_();
    }
    tensors.emplace_back(e.name, t);
  }
  EXPECT_TRUE(write_safetensors(out.string(), tensors, {{"format", "pt"}}).ok());
  return out;
}

// A word with the label and score the context-free model gives it when it stands alone.
struct Labelled {
  std::string word;
  std::string label;
  double score;
};

// Builds a text of about 3000 random words whose labels are known one by one, computes the
// expected entities with the merge rule, checks that the text spans several windows with entities
// crossing their edges, and then requires the pipeline to return exactly those entities.
TEST(LongText, EveryEntityOfThreeThousandWordsInOrder) {
  Model m = load(context_free_weights());
  ASSERT_TRUE(m.net);
  // Words of random letters, each labelled by the model once on its own.
  std::mt19937 rng(2024);
  std::vector<std::string> pool;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 8);
    // Two to nine lowercase letters, the first capitalised about half the time, so the model
    // labels a range of types.
    for (int k = 0; k < n; ++k) w += static_cast<char>((k == 0 && rng() % 2 ? 'A' : 'a') + rng() % 26);
    pool.push_back(w);
  }
  // One padded batch: <s> word </s>, the label at the word's first piece.
  std::vector<std::vector<int64_t>> rows;
  std::size_t longest = 0;
  for (const auto& w : pool) {
    std::vector<int> pieces = m.tokenizer->tokenize_ids(w);
    rows.push_back({0});
    rows.back().insert(rows.back().end(), pieces.begin(), pieces.end());
    rows.back().push_back(2);
    longest = std::max(longest, rows.back().size());
  }
  // Rows are padded with id 1 and masked out past their end.
  at::Tensor input = at::full({static_cast<int64_t>(rows.size()), static_cast<int64_t>(longest)}, 1, at::kLong);
  at::Tensor mask = at::zeros_like(input);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      input[r][i] = rows[r][i];
      mask[r][i] = 1;
    }
  }
  // Position 1 is the word's first piece, just after the start token.
  at::Tensor first = m.net->logits(input, mask).select(1, 1).to(at::kDouble);
  std::map<std::string, std::vector<Labelled>> by_label;
  for (std::size_t r = 0; r < pool.size(); ++r) {
    const int64_t label = first[r].argmax().item<int64_t>();
    const std::string& name = m.config.id2label.at(label);
    by_label[name].push_back({pool[r], name, first[r].softmax(0)[label].item<double>()});
  }
  // The text needs plenty of O words and at least two types with two or more I- words each, so
  // that multi-word entities of different types can be built.
  ASSERT_GE(by_label["O"].size(), 10u);
  std::vector<std::string> types;
  for (const auto& [label, words] : by_label) {
    // rfind with position 0 tests for the prefix only.
    if (label.rfind("I-", 0) == 0 && words.size() >= 2) types.push_back(label.substr(2));
  }
  ASSERT_GE(types.size(), 2u) << "the random model should label several types";

  // Mostly outside words, an entity of one to four words every few words,
  // one at the very start and one at the very end.
  std::vector<Labelled> text;
  // Picks a random word of a label; every label passed here is known to have words, as B- is used
  // only after the count check below.
  auto pick = [&](const std::string& label) { const auto& v = by_label[label]; return v[rng() % v.size()]; };
  auto entity = [&] {
    const std::string type = types[rng() % types.size()];
    const bool begin = by_label.count("B-" + type) && rng() % 2;
    text.push_back(pick((begin ? "B-" : "I-") + type));
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) text.push_back(pick("I-" + type));
  };
  entity();
  // The text grows to at least 2990 words; a last O word and entity follow, so one entity ends at
  // the very last word, as one starts at word 0.
  while (text.size() < 2990) {
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) text.push_back(pick("O"));
    entity();
  }
  text.push_back(pick("O"));
  entity();
  std::string joined;
  for (const auto& w : text) joined += (joined.empty() ? "" : " ") + w.word;

  // What the rule gives for these word labels.
  std::vector<TokenEntity> want;
  // The expected entities by the merge rule: an I- word joins the previous entity only if that
  // entity ends at the word just before and has the same type; any other labelled word starts a
  // new entity. Scores multiply.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string& l = text[i].label;
    if (l == "O") continue;
    const std::string type = l.substr(2);
    if (l[0] == 'I' && !want.empty() && want.back().word_end + 1 == i && want.back().label == type) {
      want.back().word += " " + text[i].word;
      want.back().score *= text[i].score;
      want.back().word_end = i;
    } else {
      want.push_back({type, text[i].word, text[i].score, i, i});
    }
  }
  ASSERT_EQ(want.front().word_start, 0u);
  ASSERT_EQ(want.back().word_end, text.size() - 1);

  // The text spans many windows, and entities lie across their edges.
  std::vector<std::size_t> counts;
  // The random words must split back into exactly the words the text was built from, or the
  // expected word indices would be off.
  for (const auto& w : tokcls::split_words(*m.tokenizer, joined)) counts.push_back(w.pieces.size());
  ASSERT_EQ(counts.size(), text.size());
  // The budget leaves two of the model's tokens for the framing ids; this plan serves only to
  // check that the text is long enough and that entities lie across window edges.
  const std::size_t budget = static_cast<std::size_t>(m.net->max_tokens() - 2);
  auto windows = tokcls::plan_windows(counts, budget, budget / 4);
  ASSERT_GE(windows.size(), 5u);
  int across = 0;
  for (std::size_t k = 0; k + 1 < windows.size(); ++k) {
    for (const auto& e : want) {
      // An entity crosses an edge when it starts before that edge and ends at or after it; both
      // the end of window k and the start of window k+1 are counted.
      if (e.word_start < windows[k].end && windows[k].end <= e.word_end) ++across;
      if (e.word_start < windows[k + 1].begin && windows[k + 1].begin <= e.word_end) ++across;
    }
  }
  EXPECT_GE(across, 3);

  // Since the context-free model labels each word the same wherever it stands, the pipeline's
  // windows and stitching must reproduce the rule's result exactly.
  auto p = TokenClassificationPipeline::build(options(context_free_weights()));
  ASSERT_TRUE(p.ok()) << p.error();
  auto got = p->predict({joined});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  const auto& g = got->front();
  ASSERT_EQ(g.size(), want.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE("entity " + std::to_string(i));
    EXPECT_EQ(g[i].label, want[i].label);
    EXPECT_EQ(g[i].word, want[i].word);
    EXPECT_EQ(g[i].word_start, want[i].word_start);
    EXPECT_EQ(g[i].word_end, want[i].word_end);
    EXPECT_CLOSE(g[i].score, want[i].score);
  }
}

// With the reference model, whose labels depend on the context: the part of
// a long text that only one window holds gets the labels that window gets
// when it is the whole text.
TEST(LongText, WordsOfOneWindowOnlyAreLabelledAsThatWindowAlone) {
  // With labels that depend on context, the long text is checked for well-formed entities, and
  // then each window's words that no other window holds must get the same entities as that
  // window's text run on its own.
  json ref = reference();
  Model m = load();
  ASSERT_TRUE(m.net);
  std::vector<std::string> sentences;
  for (const auto& c : ref["cases"]) sentences.push_back(c["text"]);
  std::mt19937 rng(11);
  std::string text;
  std::size_t words = 0;
  // Reference sentences in random order until there are at least 1500 words.
  while (words < 1500) {
    const std::string& s = sentences[rng() % sentences.size()];
    text += (text.empty() ? "" : " ") + s;
    words += tokcls::split_words(*m.tokenizer, s).size();
  }
  auto all_words = tokcls::split_words(*m.tokenizer, text);
  std::vector<std::size_t> counts;
  for (const auto& w : all_words) counts.push_back(w.pieces.size());
  const std::size_t budget = static_cast<std::size_t>(m.net->max_tokens() - 2);
  auto windows = tokcls::plan_windows(counts, budget, budget / 4);
  ASSERT_GE(windows.size(), 3u);

  auto p = TokenClassificationPipeline::build(options());
  ASSERT_TRUE(p.ok()) << p.error();
  auto whole = p->predict({text});
  ASSERT_TRUE(whole.ok()) << whole.error();
  const auto& entities = whole->front();
  ASSERT_FALSE(entities.empty());
  // Each entity's text must be its words joined by spaces, and entities must come in order without
  // overlapping.
  for (std::size_t i = 0; i < entities.size(); ++i) {
    std::string joined;
    for (std::size_t w = entities[i].word_start; w <= entities[i].word_end; ++w) {
      joined += (w > entities[i].word_start ? " " : "") + all_words[w].text;
    }
    EXPECT_EQ(entities[i].word, joined);
    if (i > 0) EXPECT_GT(entities[i].word_start, entities[i - 1].word_end);
  }

  std::size_t compared = 0;
  for (std::size_t k = 0; k < windows.size(); ++k) {
    // Words no other window holds, with a word of margin on either side.
    const std::size_t lo = k == 0 ? 0 : windows[k - 1].end + 1;
    const std::size_t hi = k + 1 == windows.size() ? windows[k].end : windows[k + 1].begin - 1;
    if (lo >= hi) continue;
    std::string part;
    // The window's words are joined and run alone; its entities are then shifted by the window's
    // first word to whole-text indices.
    for (std::size_t w = windows[k].begin; w < windows[k].end; ++w) part += (part.empty() ? "" : " ") + all_words[w].text;
    auto alone = p->predict({part});
    ASSERT_TRUE(alone.ok());
    std::vector<TokenEntity> want, got;
    for (auto e : alone->front()) {
      e.word_start += windows[k].begin;
      e.word_end += windows[k].begin;
      // Only entities wholly inside [lo, hi) are compared, since entities near an overlap may be
      // taken from the neighbouring window.
      if (e.word_start >= lo && e.word_end < hi) want.push_back(e);
    }
    for (const auto& e : entities) {
      if (e.word_start >= lo && e.word_end < hi) got.push_back(e);
    }
    SCOPED_TRACE("window " + std::to_string(k));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, want[i].label);
      EXPECT_EQ(got[i].word_start, want[i].word_start);
      EXPECT_EQ(got[i].word_end, want[i].word_end);
      EXPECT_CLOSE(got[i].score, want[i].score);
    }
    compared += got.size();
  }
  // The comparison must cover more than 50 entities, so the check cannot pass on a few windows
  // with nothing in them.
  EXPECT_GT(compared, 50u);
}

}  // namespace
