// The special tokens and id layouts of each model kind, on small models and
// vocabularies made here (SentencePiece models by the reference trainer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transformers/byte_bpe.hpp"
#include "transformers/sentencepiece.hpp"
#include "transformers/tokenizer.hpp"

namespace fs = std::filesystem;
using namespace transformers;

namespace {

// Returns LH_TEST_TMP when it is set, or "lh-tok" under the system temp directory otherwise, and
// creates it if needed. Every fixture file in these tests is written here, so runs that share the
// directory share the corpus and models.
fs::path tmp() {
  const char* d = std::getenv("LH_TEST_TMP");
  fs::path p = d ? fs::path(d) : fs::temp_directory_path() / "lh-tok";
  fs::create_directories(p);
  return p;
}

// Trains a small model; `ids` sets the special pieces' positions.
fs::path train(const std::string& name, const std::string& type, const std::string& ids) {
  // The GPL-3 text is copied into the corpus only on the first call. Later calls and later runs
  // find the file and reuse it, so all models are trained on the same text.
  fs::path corpus = tmp() / "kinds-corpus.txt";
  if (!fs::exists(corpus)) {
    std::ofstream out(corpus);
    std::ifstream in("/usr/share/common-licenses/GPL-3");
    out << in.rdbuf();
  }
  fs::path prefix = tmp() / name;
  // SPM_TRAIN names the trainer. Its output is discarded and only the exit status is kept. The
  // vocabulary of 400 pieces fixes the numbers checked below: 400 + 100 sentinels = 500, and 400 +
  // 103 reserved ids = 503.
  std::string cmd = std::string(std::getenv("SPM_TRAIN")) + " --input=" + corpus.string() + " --model_prefix=" +
                    prefix.string() + " --model_type=" + type + " --vocab_size=400 " + ids + " > /dev/null 2>&1";
  // This check does not stop the test, so the path is returned even after a failed training, and
  // the later load checks report the failure.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return prefix.string() + ".model";
}

// Models a tokenizer that puts reserved ids ahead of the SentencePiece pieces. For example, {5, 9}
// shifted by 103 gives {108, 112}.
std::vector<int> shifted(std::vector<int> v, int by) {
  for (int& x : v) x += by;
  return v;
}

// Joins the three lists in order. For example, {0}, {4, 5} and {2} give {0, 4, 5, 2}. An empty
// front list means there is no leading token.
std::vector<int> framed(std::vector<int> front, std::vector<int> body, std::vector<int> back) {
  front.insert(front.end(), body.begin(), body.end());
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// These are words from the training corpus, so the round trip through encode and decode must
// return exactly this text.
const char* kText = "This License applies to any program";

// With bos_id=-1 there is no leading token. The pieces keep the model's own ids and only eos 1 is
// appended. The 100 sentinels follow the 400 pieces in descending order: <extra_id_0> is 499 and
// <extra_id_99> is 400. Passing false to decode keeps the special tokens in the text.
TEST(TokenizerKinds, T5AppendsEosAndPlacesSentinelsAfterThePieces) {
  fs::path model = train("t5", "unigram", "--pad_id=0 --eos_id=1 --unk_id=2 --bos_id=-1");
  auto sp = SentencePiece::load(model.string());
  ASSERT_TRUE(sp.ok());
  auto tok = load_tokenizer(TokenizerKind::T5, {model.string(), ""});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  EXPECT_EQ(*t.encode(kText), framed({}, sp->encode(kText), {1}));
  EXPECT_EQ(t.pad_id(), 0);
  EXPECT_EQ(t.eos_id(), 1);
  EXPECT_EQ(t.token_to_id("<extra_id_0>"), 499);
  EXPECT_EQ(t.token_to_id("<extra_id_99>"), 400);
  EXPECT_EQ(t.vocab_size(), 500u);
  EXPECT_EQ(t.decode(*t.encode(kText)), kText);
  EXPECT_EQ(t.decode({0, 1}, false), "<pad></s>");
}

// All piece ids move up by 103. The model's unk, 2, becomes 105. The mask and <unk_N> tokens take
// ids 2 to 104; for example, <unk_2> is 4 and <unk_102> is 104. This gives 400 + 103 = 503 ids.
TEST(TokenizerKinds, PegasusShiftsPiecesPastItsReservedTokens) {
  fs::path model = train("pegasus", "unigram", "--pad_id=0 --eos_id=1 --unk_id=2 --bos_id=-1");
  auto sp = SentencePiece::load(model.string());
  auto tok = load_tokenizer(TokenizerKind::Pegasus, {model.string(), model.string()});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  EXPECT_EQ(*t.encode(kText), framed({}, shifted(sp->encode(kText), 103), {1}));
  EXPECT_EQ(t.unk_id(), 105);
  EXPECT_EQ(t.token_to_id("<mask_1>"), 2);
  EXPECT_EQ(t.token_to_id("<unk_2>"), 4);
  EXPECT_EQ(t.token_to_id("<unk_102>"), 104);
  EXPECT_EQ(t.vocab_size(), 503u);
  EXPECT_EQ(t.decode(*t.encode(kText)), kText);
}

TEST(TokenizerKinds, XlmRobertaUsesTheFairseqLayout) {
  fs::path model = train("xlmr", "unigram", "");  // unk 0, <s> 1, </s> 2
  auto sp = SentencePiece::load(model.string());
  auto tok = load_tokenizer(TokenizerKind::XlmRoberta, {model.string(), ""});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  EXPECT_EQ(*t.encode(kText), framed({0}, shifted(sp->encode(kText), 1), {2}));
  // A character the model never saw is the fairseq unknown token, 3.
  auto ids = *t.encode("\xE6\x97\xA5");
  // The check asks only that the unknown id 3 appears somewhere in the result, not at a given
  // position.
  EXPECT_NE(std::find(ids.begin(), ids.end(), 3), ids.end());
  EXPECT_EQ(t.token_to_id("<mask>"), 401);
  EXPECT_EQ(t.decode(*t.encode(kText)), kText);
}

TEST(TokenizerKinds, NllbFramesWithTheSourceLanguageAndEos) {
  fs::path model = train("nllb", "bpe", "");
  auto sp = SentencePiece::load(model.string());
  fs::path tj = tmp() / "nllb-tokenizer.json";
  {
    nlohmann::json j;
    j["added_tokens"] = nlohmann::json::array({
        {{"id", 0}, {"content", "<s>"}}, {{"id", 1}, {"content", "<pad>"}}, {{"id", 2}, {"content", "</s>"}},
        {{"id", 3}, {"content", "<unk>"}}, {{"id", 401}, {"content", "deu_Latn"}},
        {{"id", 402}, {"content", "eng_Latn"}}, {{"id", 403}, {"content", "<mask>"}}});
    // The temporary stream is flushed and closed at the end of this statement, before
    // load_tokenizer reads the file.
    std::ofstream(tj) << j.dump();
  }
  auto tok = load_tokenizer(TokenizerKind::Nllb, {tj.string(), model.string()});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  EXPECT_EQ(*t.encode(kText, "eng_Latn"), framed({402}, shifted(sp->encode(kText), 1), {2}));
  EXPECT_FALSE(t.encode(kText, "xxx_Latn").ok());
  EXPECT_EQ(t.token_to_id("deu_Latn"), 401);
  EXPECT_EQ(t.vocab_size(), 404u);
  // Decoding drops the language code and </s>, so the text comes back unchanged.
  auto ids = *t.encode(kText, "deu_Latn");
  EXPECT_EQ(t.decode(ids), kText);
}

// Each case comes after a valid deu_Latn entry, so every error names index 1. Strings, fractions,
// 1e300 and 2^32 as ids fail the load. A negative id, a missing id and a bare string are skipped,
// and deu_Latn must still map to 402.
TEST(TokenizerKinds, NllbRefusesAddedTokensOfTheWrongType) {
  fs::path model = train("nllb", "bpe", "");
  struct Case {
    nlohmann::json token;
    const char* error;  // empty: read, the entry passed over
  };
  const Case cases[] = {
      {{{"id", 401}, {"content", true}}, "added_tokens[1]: the content is not a string"},
      {{{"id", "401"}, {"content", "eng_Latn"}}, "added_tokens[1]: the id is not a token id"},
      {{{"id", 401.5}, {"content", "eng_Latn"}}, "added_tokens[1]: the id is not a token id"},
      {{{"id", 1e300}, {"content", "eng_Latn"}}, "added_tokens[1]: the id is not a token id"},
      {{{"id", 4294967296u}, {"content", "eng_Latn"}}, "added_tokens[1]: the id is not a token id"},
      {{{"id", -1}, {"content", "eng_Latn"}}, ""},
      {{{"content", "eng_Latn"}}, ""},
      {"eng_Latn", ""},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file before it is loaded.
    fs::path tj = tmp() / "nllb-odd-tokenizer.json";
    nlohmann::json j;
    j["added_tokens"] = nlohmann::json::array({{{"id", 402}, {"content", "deu_Latn"}}, c.token});
    std::ofstream(tj) << j.dump();
    auto tok = load_tokenizer(TokenizerKind::Nllb, {tj.string(), model.string()});
    // A non-empty expected message marks a case that must fail. The message must equal the file
    // path, then ": ", then that message.
    if (*c.error) {
      ASSERT_FALSE(tok.ok()) << c.token.dump();
      EXPECT_EQ(tok.error(), tj.string() + ": " + c.error);
    } else {
      ASSERT_TRUE(tok.ok()) << c.token.dump() << ": " << tok.error();
      EXPECT_EQ((*tok)->token_to_id("deu_Latn"), 402);
    }
  }
}

TEST(TokenizerKinds, BartFramesWithBosAndEos) {
  // A byte vocabulary with the four special tokens first and one merge.
  nlohmann::json vocab = {{"<s>", 0}, {"<pad>", 1}, {"</s>", 2}, {"<unk>", 3}};
  int next = 4;
  // bytes_to_unicode gives each byte 0 to 255 its own symbol, so every byte has an id from 4 to
  // 259. The loop leaves next at 260.
  for (int b = 0; b < 256; ++b) vocab[ByteBpe::bytes_to_unicode(std::string(1, static_cast<char>(b)))] = next++;
  vocab["Th"] = next++;
  fs::path v = tmp() / "bart-vocab.json", m = tmp() / "bart-merges.txt";
  std::ofstream(v) << vocab.dump();
  // The first line is the version header. "T h" is the only merge, so only "T" followed by "h"
  // joins, and "This" becomes Th, i, s.
  std::ofstream(m) << "#version: 0.2\nT h\n";
  auto tok = load_tokenizer(TokenizerKind::Bart, {v.string(), m.string()});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  auto ids = *t.encode("This");
  ASSERT_EQ(ids.size(), 5u);  // <s> Th i s </s>
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids[1], vocab["Th"].get<int>());
  EXPECT_EQ(ids.back(), 2);
  EXPECT_EQ(t.decode(ids), "This");
  EXPECT_EQ(t.decode(ids, false), "<s>This</s>");
}

// Each token's id is its line number, counting from 0: [SEP] is 2, [UNK] is 3, and "the" to "."
// are 6 to 10. Encoding lowercases the text and appends [SEP], with no [CLS] in front. So "The
// Licenses applies." becomes the, license, ##s, applies, ., [SEP]. A word with no pieces becomes
// [UNK].
TEST(TokenizerKinds, ProphetNetEndsWithSep) {
  fs::path v = tmp() / "prophetnet.tokenizer";
  std::ofstream(v) << "[PAD]\n[CLS]\n[SEP]\n[UNK]\n[MASK]\n[X_SEP]\nthe\nlicense\n##s\napplies\n.\n";
  auto tok = load_tokenizer(TokenizerKind::ProphetNet, {v.string(), ""});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  EXPECT_EQ(*t.encode("The Licenses applies."), (std::vector<int>{6, 7, 8, 9, 10, 2}));
  EXPECT_EQ(*t.encode("unknown"), (std::vector<int>{3, 2}));
  EXPECT_EQ(t.eos_id(), 2);
  EXPECT_EQ(clean_up_tokenization(t.decode(*t.encode("The Licenses applies."))), "the licenses applies.");
}

// The reference's WordPiece decoding: the pieces joined by spaces, then every
// " ##" removed, so that a summary that starts with a continuation keeps its
// "##". With the ProphetNet fixture's vocabulary.
TEST(TokenizerKinds, ProphetNetDecodesPiecesAsTheReference) {
  // LH_REF_MODELS_DIR is a compile-time path to the checked-in reference models.
  const fs::path dir = fs::path(LH_REF_MODELS_DIR) / "prophetnet-large-uncased-cnndm-tiny";
  auto tok = load_tokenizer(TokenizerKind::ProphetNet, {(dir / "prophetnet.tokenizer").string(), ""});
  ASSERT_TRUE(tok.ok()) << tok.error();
  const Tokenizer& t = **tok;
  // A missing piece is reported without stopping the test and stands in as id 0, so the remaining
  // cases still run.
  auto id = [&](const char* piece) {
    auto v = t.token_to_id(piece);
    EXPECT_TRUE(v.has_value()) << piece;
    return v.value_or(0);
  };
  // Worked case: tion, tion, ter, tion joins to "##tion ##tion ter ##tion". Removing each " ##"
  // gives "##tiontion tertion", and the leading "##" stays because no space comes before it.
  const int tion = id("##tion"), ter = id("ter"), sep = id("[SEP]");
  const struct {
    std::vector<int> ids;
    const char* text;
  } cases[] = {
      {{tion, tion, ter, tion}, "##tiontion tertion"},
      {{ter, tion, ter}, "tertion ter"},
      {{sep, tion, ter, sep}, "##tion ter"},  // the special tokens go first, then the pieces join
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_up_tokenization(t.decode(c.ids)), c.text) << c.text;
}

// The kinds are loaded from paths that do not exist, and each error must name the failing path.
TEST(TokenizerKinds, MissingFilesAreReported) {
  for (auto kind : {TokenizerKind::T5, TokenizerKind::Nllb, TokenizerKind::Bart, TokenizerKind::ProphetNet}) {
    auto tok = load_tokenizer(kind, {"/nonexistent/a", "/nonexistent/b"});
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().find("/nonexistent/"), std::string::npos) << tok.error();
  }
}

TEST(CleanUp, RemovesSpacesBeforePunctuationAndContractions) {
  // Spaces before punctuation are removed, as in " ," to "," and " ?" to "?". Split contractions
  // are joined, as in " n't" to "n't" and " 's" to "'s".
  EXPECT_EQ(clean_up_tokenization("it is n't here , is it ? yes ! it 's ."), "it isn't here, is it? yes! it's.");
}

}  // namespace
