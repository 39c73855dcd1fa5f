/*
 * Builds tokenizers for several sequence-to-sequence model families on three subword models
 * (SentencePiece, byte-level BPE and WordPiece) and hands them out as shared const Tokenizer
 * objects from load_tokenizer. The SentencePiece kinds share SpmTokenizer, which shifts model ids
 * by an offset so that each kind's named special tokens can sit before or after the model's
 * pieces. Each final kind's constructor sets the pad, eos and unk ids (bos for some), names its
 * specials and ends with finish_specials so that is_special can binary-search the sorted list.
 * encode wraps tokenize_ids in each kind's framing tokens, decode maps ids back and can drop
 * specials, and clean_up_tokenization tidies spaces before punctuation and contractions in decoded
 * text.
 */
#include "transformers/tokenizer.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/file_util.hpp"
#include "transformers/byte_bpe.hpp"
#include "transformers/sentencepiece.hpp"
#include "transformers/wordpiece.hpp"

namespace transformers {

// Binary search, so special_ must be sorted; every id added with name or push_back counts only
// after finish_specials has run.
bool Tokenizer::is_special(int id) const { return std::binary_search(special_.begin(), special_.end(), id); }

namespace {

using Status = runtime::Result<std::vector<int>, std::string>;

// Sorts the special ids and keeps one entry for each repeated id; it must run after the last id is
// added, or is_special can miss ids.
void finish_specials(std::vector<int>& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

// SentencePiece kinds. Model ids map to tokenizer ids by an offset, with the
// kind's own special tokens in front.
class SpmTokenizer : public Tokenizer {
 public:
  // The offset is added to model ids on the way out and subtracted on the way in; vocab_size_
  // stays 0 until a subclass sets it.
  SpmTokenizer(SentencePiece sp, int offset) : sp_(std::move(sp)), offset_(offset) {}

  std::vector<int> tokenize_ids(std::string_view text) const override {
    std::vector<int> ids = sp_.encode(text);
    // Shift each model id into the tokenizer's id space through the overridable mapping.
    for (int& id : ids) id = to_token_id(id);
    return ids;
  }

  // Runs of ordinary ids are buffered and decoded by the model in one call, so the model joins a
  // run as a whole; a named special interrupts the run, and the buffer is flushed first to keep
  // the text in order.
  std::string decode(const std::vector<int>& ids, bool skip_special) const override {
    std::vector<int> model_ids;
    std::string out;
    auto flush = [&] {
      out += sp_.decode(model_ids);
      model_ids.clear();
    };
    for (int id : ids) {
      // The unknown token is special too: left out when asked, else the
      // model's own surface for it.
      if (is_special(id) && skip_special) continue;
      // Example for T5 with eos 1, ids [37, 1] and skip_special false: 37 is buffered, then 1
      // flushes the buffer and appends the eos piece's name. The unk id is excluded because it has
      // no entry in named_ and the model has its own surface for it.
      if (is_special(id) && id != unk_id_) {
        flush();
        out += special_text(id);
        continue;
      }
      // Ids that fall outside the model's range after the mapping are dropped without error.
      int m = to_model_id(id);
      if (m >= 0) model_ids.push_back(m);
    }
    // Decode whatever run is still buffered.
    flush();
    return out;
  }

  // Named specials win over model pieces. Otherwise a model answer equal to its unknown id counts
  // only when the token is the unknown piece itself, so an unrecognised string gives nullopt
  // instead of the unk id.
  std::optional<int> token_to_id(std::string_view token) const override {
    auto it = named_.find(std::string(token));
    if (it != named_.end()) return it->second;
    int m = sp_.piece_to_id(token);
    if (m == sp_.unk_id() && token != sp_.id_to_piece(sp_.unk_id())) return std::nullopt;
    return to_token_id(m);
  }

  std::size_t vocab_size() const override { return vocab_size_; }

 protected:
  // Default mapping: a plain shift by offset_.
  virtual int to_token_id(int model_id) const { return model_id + offset_; }
  // Gives -1 for ids below the offset or past the model's pieces, and decode then drops them.
  // Example with Pegasus's offset of 103: token 110 maps to model 7 and token 50 maps to -1.
  virtual int to_model_id(int token_id) const {
    int m = token_id - offset_;
    return m >= 0 && static_cast<std::size_t>(m) < sp_.size() ? m : -1;
  }
  // Linear scan for a name with this id; empty when the id has no name.
  std::string special_text(int id) const {
    for (auto& [name, v] : named_) {
      if (v == id) return name;
    }
    return {};
  }
  // Marks the id special as well, and the caller must still run finish_specials. A repeated name
  // overwrites its id in named_, but the old id stays in special_.
  void name(const std::string& token, int id) {
    named_[token] = id;
    special_.push_back(id);
  }

  SentencePiece sp_;
  int offset_;
  std::size_t vocab_size_ = 0;
  // Names of the specials. token_to_id consults it before the model, and decode reverses it
  // through special_text.
  std::unordered_map<std::string, int> named_;
};

// No offset, so model and tokenizer ids agree. The model's own pad and eos ids are used when it
// defines them, and 0 and 1 otherwise.
class T5Tokenizer final : public SpmTokenizer {
 public:
  explicit T5Tokenizer(SentencePiece sp) : SpmTokenizer(std::move(sp), 0) {
    pad_id_ = sp_.pad_id() >= 0 ? sp_.pad_id() : 0;
    eos_id_ = sp_.eos_id() >= 0 ? sp_.eos_id() : 1;
    unk_id_ = sp_.unk_id();
    name(sp_.id_to_piece(pad_id_), pad_id_);
    name(sp_.id_to_piece(eos_id_), eos_id_);
    // unk is special but has no name, so decode hands it to the model.
    special_.push_back(unk_id_);
    // The sentinel tokens follow the model's pieces, the first one last.
    const int n = static_cast<int>(sp_.size());
    // Example with 32000 pieces: <extra_id_0> gets 32099 and <extra_id_99> gets 32000.
    for (int i = 0; i < 100; ++i) name("<extra_id_" + std::to_string(i) + ">", n + 99 - i);
    vocab_size_ = sp_.size() + 100;
    finish_specials(special_);
  }
  // Appends only eos; the language argument is ignored.
  Status encode(std::string_view text, std::string_view) const override {
    auto ids = tokenize_ids(text);
    ids.push_back(eos_id_);
    return ids;
  }
};

// Model ids are shifted by 103, and the low ids hold pad, eos, two masks and numbered placeholder
// names, with <unk_2> at 4, <unk_3> at 5 and so on.
class PegasusTokenizer final : public SpmTokenizer {
 public:
  static constexpr int kOffset = 103;
  explicit PegasusTokenizer(SentencePiece sp) : SpmTokenizer(std::move(sp), kOffset) {
    pad_id_ = 0;
    eos_id_ = 1;
    name("<pad>", 0);
    name("</s>", 1);
    name("<mask_1>", 2);
    name("<mask_2>", 3);
    for (int i = 2; i < kOffset; ++i) name("<unk_" + std::to_string(i) + ">", i + 2);
    // The model's unknown piece keeps its shifted id and, as in T5, gets no name.
    unk_id_ = sp_.unk_id() + kOffset;
    special_.push_back(unk_id_);
    vocab_size_ = sp_.size() + kOffset;
    finish_specials(special_);
  }
  Status encode(std::string_view text, std::string_view) const override {
    auto ids = tokenize_ids(text);
    ids.push_back(eos_id_);
    return ids;
  }
};

// The fairseq layout: <s> <pad> </s> <unk> first, model pieces shifted by one.
class FairseqTokenizer : public SpmTokenizer {
 public:
  // Fixes bos 0, pad 1, eos 2 and unk 3 whatever the model's own ids are. It does not call
  // finish_specials or set vocab_size_, so each subclass must do both after adding its own names.
  explicit FairseqTokenizer(SentencePiece sp) : SpmTokenizer(std::move(sp), 1) {
    bos_id_ = 0;
    pad_id_ = 1;
    eos_id_ = 2;
    unk_id_ = 3;
    name("<s>", 0);
    name("<pad>", 1);
    name("</s>", 2);
    special_.push_back(3);
  }

 protected:
  // The model's unknown id is redirected to the fixed unk 3 instead of being shifted; every other
  // model id moves up by one.
  int to_token_id(int model_id) const override { return model_id == sp_.unk_id() ? unk_id_ : model_id + 1; }
  int to_model_id(int token_id) const override {
    // Reverse of that redirect, so decode gives the model's own unknown surface for id 3.
    if (token_id == unk_id_) return sp_.unk_id();
    int m = token_id - 1;
    return m >= 0 && static_cast<std::size_t>(m) < sp_.size() ? m : -1;
  }
};

class XlmRobertaTokenizer final : public FairseqTokenizer {
 public:
  explicit XlmRobertaTokenizer(SentencePiece sp) : FairseqTokenizer(std::move(sp)) {
    vocab_size_ = sp_.size() + 2;
    name("<mask>", static_cast<int>(sp_.size()) + 1);
    finish_specials(special_);
  }
  Status encode(std::string_view text, std::string_view) const override {
    // <s> text </s>; bos_id_ holds 0 here, set by the FairseqTokenizer constructor.
    std::vector<int> ids{*bos_id_};
    auto body = tokenize_ids(text);
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(eos_id_);
    return ids;
  }
};

class NllbTokenizer final : public FairseqTokenizer {
 public:
  // `added`: the added tokens past the first four, as (content, id).
  NllbTokenizer(SentencePiece sp, const std::vector<std::pair<std::string, int>>& added)
      : FairseqTokenizer(std::move(sp)) {
    // Starts at the shifted model size and grows to cover the highest added id.
    vocab_size_ = sp_.size() + 1;
    for (const auto& [content, id] : added) {
      name(content, id);
      if (content != "<mask>") languages_.emplace(content, id);
      vocab_size_ = std::max(vocab_size_, static_cast<std::size_t>(id) + 1);
    }
    finish_specials(special_);
  }
  // The language code's id comes first, then the text and eos. An unknown code is an error, not a
  // fallback.
  Status encode(std::string_view text, std::string_view language) const override {
    auto it = languages_.find(std::string(language));
    if (it == languages_.end()) return runtime::err("unknown language code " + std::string(language));
    std::vector<int> ids{it->second};
    auto body = tokenize_ids(text);
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(eos_id_);
    return ids;
  }

 private:
  std::unordered_map<std::string, int> languages_;
};

class BartTokenizer final : public Tokenizer {
 public:
  explicit BartTokenizer(ByteBpe bpe) : bpe_(std::move(bpe)) {
    auto id = [&](const char* t, int fallback) {
      int v = bpe_.token_to_id(t);
      return v >= 0 ? v : fallback;
    };
    bos_id_ = id("<s>", 0);
    pad_id_ = id("<pad>", 1);
    eos_id_ = id("</s>", 2);
    unk_id_ = id("<unk>", 3);
    special_ = {*bos_id_, pad_id_, eos_id_, unk_id_};
    int mask = bpe_.token_to_id("<mask>");
    if (mask >= 0) special_.push_back(mask);
    finish_specials(special_);
  }
  // <s> text </s>; the language argument is ignored.
  Status encode(std::string_view text, std::string_view) const override {
    std::vector<int> ids{*bos_id_};
    auto body = bpe_.encode(text);
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(eos_id_);
    return ids;
  }
  std::vector<int> tokenize_ids(std::string_view text) const override { return bpe_.encode(text); }
  // Specials that are kept are decoded by the BPE like any other token, unlike SpmTokenizer, which
  // writes their names.
  std::string decode(const std::vector<int>& ids, bool skip_special) const override {
    std::vector<int> keep;
    for (int id : ids) {
      if (skip_special && is_special(id)) continue;
      keep.push_back(id);
    }
    return bpe_.decode(keep);
  }
  std::optional<int> token_to_id(std::string_view token) const override {
    int v = bpe_.token_to_id(token);
    if (v < 0) return std::nullopt;
    return v;
  }
  std::size_t vocab_size() const override { return bpe_.size(); }

 private:
  ByteBpe bpe_;
};

// WordPiece kind; the fallbacks 0, 102 and 100 apply when the vocabulary lacks [PAD], [SEP] or
// [UNK].
class ProphetNetTokenizer final : public Tokenizer {
 public:
  explicit ProphetNetTokenizer(WordPiece wp) : wp_(std::move(wp)) {
    auto id = [&](const char* t, int fallback) {
      int v = wp_.token_to_id(t);
      return v >= 0 ? v : fallback;
    };
    pad_id_ = id("[PAD]", 0);
    eos_id_ = id("[SEP]", 102);
    unk_id_ = id("[UNK]", 100);
    // The repository's special tokens; [CLS] and [X_SEP] are ordinary ones
    // and stay in decoded text.
    for (const char* t : {"[PAD]", "[SEP]", "[UNK]", "[MASK]"}) {
      int v = wp_.token_to_id(t);
      if (v >= 0) special_.push_back(v);
    }
    finish_specials(special_);
  }
  // No leading token, only the pieces followed by [SEP].
  Status encode(std::string_view text, std::string_view) const override {
    auto ids = wp_.encode(text);
    ids.push_back(eos_id_);
    return ids;
  }
  std::vector<int> tokenize_ids(std::string_view text) const override { return wp_.encode(text); }
  std::string decode(const std::vector<int>& ids, bool skip_special) const override {
    std::vector<int> keep;
    for (int id : ids) {
      if (skip_special && is_special(id)) continue;
      keep.push_back(id);
    }
    return wp_.decode(keep);
  }
  std::optional<int> token_to_id(std::string_view token) const override {
    int v = wp_.token_to_id(token);
    if (v < 0) return std::nullopt;
    return v;
  }
  std::size_t vocab_size() const override { return wp_.size(); }

 private:
  WordPiece wp_;
};

using detail::read_file;

// The added tokens of tokenizer.json past the first four. Entries without an
// id or a content are not tokens and are passed over; an id that is no
// integer of the id range, or a content that is no text, makes the file unfit.
runtime::Result<std::vector<std::pair<std::string, int>>, std::string> read_added_tokens(const nlohmann::json& added,
                                                                                         const std::string& file) {
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < added.size(); ++i) {
    const auto& t = added[i];
    if (!t.is_object() || !t.contains("id") || !t.contains("content")) continue;
    const std::string where = file + ": added_tokens[" + std::to_string(i) + "]";
    const auto& id = t["id"];
    // Unsigned values are compared as uint64 and signed ones as int64, so neither conversion wraps
    // before the range test. Floats and strings fail is_number_integer.
    if (!id.is_number_integer() || (id.is_number_unsigned() && id.get<std::uint64_t>() > INT32_MAX) ||
        (!id.is_number_unsigned() && (id.get<std::int64_t>() < INT32_MIN || id.get<std::int64_t>() > INT32_MAX)))
      return runtime::err(where + ": the id is not a token id");
    if (!t["content"].is_string()) return runtime::err(where + ": the content is not a string");
    // After the range check, the int64 read and the narrowing to int keep the value exact.
    const int value = static_cast<int>(id.get<std::int64_t>());
    // Negative ids are dropped here as well.
    if (value <= 3) continue;  // <s>, <pad>, </s> and <unk> have their fixed places
    out.emplace_back(t["content"].get<std::string>(), value);
  }
  return out;
}

}  // namespace

// NLLB reads its SentencePiece model from the merges path, and Bart needs its BPE merges, so both
// kinds need that second file.
bool needs_merges(TokenizerKind kind) { return kind == TokenizerKind::Nllb || kind == TokenizerKind::Bart; }

// files.vocab is the SentencePiece model for T5, Pegasus and XLM-R but a JSON file for NLLB, whose
// model comes from files.merges. Bart passes both files to ByteBpe::load, and ProphetNet reads
// only vocab.
runtime::Result<std::shared_ptr<const Tokenizer>, std::string> load_tokenizer(TokenizerKind kind,
                                                                              const TokenizerFiles& files) {
  using Out = std::shared_ptr<const Tokenizer>;
  switch (kind) {
    case TokenizerKind::T5:
    case TokenizerKind::Pegasus:
    case TokenizerKind::XlmRoberta: {
      auto sp = SentencePiece::load(files.vocab);
      if (!sp) return runtime::err(sp.error());
      if (kind == TokenizerKind::Pegasus) return Out(std::make_shared<PegasusTokenizer>(std::move(*sp)));
      if (kind == TokenizerKind::XlmRoberta) return Out(std::make_shared<XlmRobertaTokenizer>(std::move(*sp)));
      return Out(std::make_shared<T5Tokenizer>(std::move(*sp)));
    }
    case TokenizerKind::Nllb: {
      auto sp = SentencePiece::load(files.merges);
      if (!sp) return runtime::err(sp.error());
      auto text = read_file(files.vocab);
      if (!text) return runtime::err("cannot open " + files.vocab);
      // Non-throwing parse: bad JSON yields a discarded value, which is reported as not an object.
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return runtime::err(files.vocab + " is not a JSON object");
      // A missing added_tokens key means no added tokens, so NLLB then has no language codes and
      // every encode fails.
      nlohmann::json added = j.value("added_tokens", nlohmann::json::array());
      if (!added.is_array()) return runtime::err(files.vocab + ": added_tokens is not an array");
      auto tokens = read_added_tokens(added, files.vocab);
      if (!tokens) return runtime::err(tokens.error());
      return Out(std::make_shared<NllbTokenizer>(std::move(*sp), *tokens));
    }
    case TokenizerKind::Bart: {
      auto bpe = ByteBpe::load(files.vocab, files.merges, false);
      if (!bpe) return runtime::err(bpe.error());
      return Out(std::make_shared<BartTokenizer>(std::move(*bpe)));
    }
    case TokenizerKind::ProphetNet: {
      auto wp = WordPiece::load(files.vocab, {});
      if (!wp) return runtime::err(wp.error());
      return Out(std::make_shared<ProphetNetTokenizer>(std::move(*wp)));
    }
  }
  // Reached only for a kind value outside the enumerators.
  return runtime::err(std::string("unknown tokenizer kind"));
}

std::string clean_up_tokenization(std::string text) {
  static const std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
      {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kRules) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = text.find(from, pos);
      if (at == std::string::npos) break;
      out.append(text, pos, at - pos);
      out.append(to);
      pos = at + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

}  // namespace transformers
