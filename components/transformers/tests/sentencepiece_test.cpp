// Our SentencePiece against the reference command-line tools, on models that
// the reference trainer makes at test time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "transformers/sentencepiece.hpp"

namespace fs = std::filesystem;
using transformers::SentencePiece;

namespace {

using transformers::testing::env;
using transformers::testing::lines;
using transformers::testing::run;
using transformers::testing::slurp;

// Spacing cases, characters that NFKC normalization changes, several scripts, combining marks, a
// single character and repeated words. Each entry becomes one line of the reference encoder's
// input, so none may contain a newline, or the output lines would no longer match the entries by
// index.
const std::vector<std::string>& inputs() {
  static const std::vector<std::string> v = {
      "Hello world",
      "Hello   world,   runs  of   spaces",
      "\tTabbed\t\ttext\t",
      "   leading spaces",
      "trailing spaces   ",
      "\xEF\xAC\x81ne \xEF\xAC\x82ow ligatures",                          // ﬁ ﬂ
      "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xEF\xBC\x91\xEF\xBC\x92 full width",  // ＡＢＣ１２
      "Stra\xC3\x9F" "e und K\xC3\xB6ln",
      "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5",
      "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 is a city",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 and \xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9",
      "emoji \xF0\x9F\x99\x82\xF0\x9F\x99\x83 faces",
      "combining e\xCC\x81 and \xC3\xA9",
      "\xE2\x91\xA0\xE2\x91\xA1\xE2\x91\xA2 circled",   // ①②③
      "\xE3\x8E\x8F \xE3\x8D\xBB squared",               // ㎏ ㍻
      "non\xC2\xA0" "breaking space",
      "zero\xE2\x80\x8Bwidth space",
      "\xC7\x85 title case digraph",
      "MIXED case Words 12345 and 3.14159",
      "x",
      "the the the license license",
      "GNU General Public License, version 3; Apache License 2.0.",
      "\xEA\xB0\x80\xEA\xB0\x81 \xE0\xB8\x81\xE0\xB8\x82 \xE1\x83\x90 never seen",
  };
  return v;
}

// name is used for the model prefix, the input and id files and the test name. type and rule go to
// the trainer's --model_type and --normalization_rule_name, and byte_fallback adds
// --byte_fallback=true.
struct Config {
  const char* name;
  const char* type;
  const char* rule;
  bool byte_fallback;
};

class AgainstReference : public ::testing::TestWithParam<Config> {
 protected:
  // LH_TEST_TMP overrides the directory. Without it a fixed path under the system temp directory
  // is used, shared by every run. It is created on each call.
  static fs::path dir() {
    fs::path d = env("LH_TEST_TMP");
    if (d.empty()) d = fs::temp_directory_path() / "lh-spm";
    fs::create_directories(d);
    return d;
  }
  static fs::path corpus() {
    fs::path p = dir() / "corpus.txt";
    // An existing corpus is reused, so all eight configurations and any later runs train on the
    // same text.
    if (fs::exists(p)) return p;
    std::ofstream out(p);
    for (const char* f : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                          "/usr/share/common-licenses/LGPL-2.1"}) {
      std::ifstream in(f);
      out << in.rdbuf() << "\n";
    }
    // A little of other scripts, so that they have pieces of their own.
    for (int i = 0; i < 20; ++i) {
      out << "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5\n";
      out << "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD0\xB3\xD0\xBE\xD1\x80\xD0\xBE\xD0\xB4\n";
      out << "\xE6\x97\xA5\xE6\x9C\xAC \xE3\x81\xAE\n";
    }
    return p;
  }
};

TEST_P(AgainstReference, IdsAndDecodingAgreeWithSpmTools) {
  const Config& c = GetParam();
  fs::path prefix = dir() / c.name;
  // hard_vocab_limit=false lets the trainer end below 900 pieces when the corpus is too small for
  // that many. A character_coverage of 0.98 leaves the rarest characters out of the vocabulary, so
  // the unknown-piece and byte-fallback paths get exercised.
  std::string train = env("SPM_TRAIN") + " --input=" + corpus().string() + " --model_prefix=" + prefix.string() +
                      " --model_type=" + c.type + " --normalization_rule_name=" + c.rule +
                      " --vocab_size=900 --hard_vocab_limit=false --character_coverage=0.98" +
                      (c.byte_fallback ? " --byte_fallback=true" : "") + " > /dev/null 2>&1";
  // system returns 0 only when the trainer succeeds. Its output is discarded, so a failure shows
  // just the command.
  ASSERT_EQ(std::system(train.c_str()), 0) << train;
  fs::path model = prefix.string() + ".model";

  fs::path input = dir() / (std::string(c.name) + ".in");
  {
    std::ofstream out(input);
    for (auto& l : inputs()) out << l << "\n";
  }
  // The reference ids: one line per input, ids separated by single spaces.
  auto expected = lines(run(env("SPM_ENCODE") + " --model=" + model.string() + " --output_format=id < " + input.string()));
  ASSERT_EQ(expected.size(), inputs().size());

  auto sp = SentencePiece::load(model.string());
  ASSERT_TRUE(sp.ok()) << sp.error();

  fs::path ids_file = dir() / (std::string(c.name) + ".ids");
  std::ofstream ids_out(ids_file);
  for (std::size_t i = 0; i < inputs().size(); ++i) {
    auto ids = sp->encode(inputs()[i]);
    std::string got;
    // Builds the same format as the reference output, so one string comparison checks the whole id
    // sequence.
    for (std::size_t k = 0; k < ids.size(); ++k) got += (k ? " " : "") + std::to_string(ids[k]);
    EXPECT_EQ(got, expected[i]) << "input: " << inputs()[i];
    // Our ids are saved so the reference decoder decodes exactly them. Where the ids already
    // matched, the comparison below checks decoding alone.
    ids_out << got << "\n";
  }
  ids_out.close();

  auto decoded = lines(run(env("SPM_DECODE") + " --model=" + model.string() + " --input_format=id < " + ids_file.string()));
  ASSERT_EQ(decoded.size(), inputs().size());
  for (std::size_t i = 0; i < inputs().size(); ++i) {
    EXPECT_EQ(sp->decode(sp->encode(inputs()[i])), decoded[i]) << "input: " << inputs()[i];
  }
}

// Every combination of model type (unigram, bpe), normalization rule (nmt_nfkc, identity) and byte
// fallback: eight models. The last argument names each test after its Config.
INSTANTIATE_TEST_SUITE_P(Models, AgainstReference,
                         ::testing::Values(Config{"unigram_nfkc", "unigram", "nmt_nfkc", false},
                                           Config{"unigram_nfkc_bytes", "unigram", "nmt_nfkc", true},
                                           Config{"unigram_identity", "unigram", "identity", false},
                                           Config{"unigram_identity_bytes", "unigram", "identity", true},
                                           Config{"bpe_nfkc", "bpe", "nmt_nfkc", false},
                                           Config{"bpe_nfkc_bytes", "bpe", "nmt_nfkc", true},
                                           Config{"bpe_identity", "bpe", "identity", false},
                                           Config{"bpe_identity_bytes", "bpe", "identity", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SentencePieceModel, MalformedFilesAreRefused) {
  EXPECT_FALSE(SentencePiece::from_bytes("").ok());
  // 0x0A is tag 1 of length-delimited type (1 × 8 + 2, as field() writes it), followed by a length
  // varint whose two bytes both have the continuation bit set and never end.
  EXPECT_FALSE(SentencePiece::from_bytes("\x0A\xFF\xFF").ok());
  EXPECT_FALSE(SentencePiece::load("/nonexistent/model").ok());
}

// A model written here field by field: five pieces, then trainer settings.
std::string hand_made_model(bool with_unknown_piece, int unk, int bos, int eos, int pad) {
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  auto varint = [](std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  auto field = [&](std::string& out, int tag, const std::string& bytes) {
    // The key is tag × 8 + 2 for a length-delimited field. number() below uses tag × 8 for a
    // varint field.
    varint(out, static_cast<uint64_t>(tag) * 8 + 2);
    varint(out, bytes.size());
    out += bytes;
  };
  auto number = [&](std::string& out, int tag, int64_t v) {
    varint(out, static_cast<uint64_t>(tag) * 8);
    varint(out, static_cast<uint64_t>(v));  // negative ids as 10-byte varints, as protobuf writes int32
  };
  std::string model;
  // With with_unknown_piece the first piece gets type 2, otherwise type 1 like the last two
  // pieces. The second and third pieces get type 3.
  const std::pair<const char*, int> pieces[] = {
      {"<unk>", with_unknown_piece ? 2 : 1}, {"<s>", 3}, {"</s>", 3}, {"\xE2\x96\x81a", 1}, {"b", 1}};
  for (auto [text, type] : pieces) {
    std::string piece;
    field(piece, 1, text);
    number(piece, 3, type);
    field(model, 1, piece);
  }
  std::string trainer;
  number(trainer, 3, 1);  // unigram
  // Fields 40 to 43 carry the unk, bos, eos and pad ids that the cases below vary.
  number(trainer, 40, unk);
  number(trainer, 41, bos);
  number(trainer, 42, eos);
  number(trainer, 43, pad);
  field(model, 2, trainer);
  return model;
}

TEST(SentencePieceModel, SpecialIdsMustNameItsPieces) {
  struct Case {
    bool with_unknown_piece;
    int unk, bos, eos, pad;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {true, 0, 1, 2, -1, ""},
      {false, 0, 1, 2, -1, ""},
      {true, 49, 1, 2, -1, ""},  // the unknown piece itself says where it is
      {false, 49, 1, 2, -1, "SentencePiece model without its unknown piece: id 49 of 5 pieces"},
      {false, -1, 1, 2, -1, "SentencePiece model without its unknown piece: id -1 of 5 pieces"},
      {true, 0, 1, 7, -1, "SentencePiece model whose eos id 7 is none of its 5 pieces"},
      {true, 0, 1, 2, 5, "SentencePiece model whose pad id 5 is none of its 5 pieces"},
      {true, 0, -2, 2, -1, "SentencePiece model whose bos id -2 is none of its 5 pieces"},
      {true, 0, -1, -1, -1, ""},
  };
  for (const auto& c : cases) {
    auto model = SentencePiece::from_bytes(hand_made_model(c.with_unknown_piece, c.unk, c.bos, c.eos, c.pad));
    SCOPED_TRACE(std::to_string(c.unk) + " " + std::to_string(c.bos) + " " + std::to_string(c.eos) + " " +
                 std::to_string(c.pad));
    // The error text must match exactly.
    if (*c.error) {
      ASSERT_FALSE(model.ok());
      EXPECT_EQ(model.error(), c.error);
    } else {
      ASSERT_TRUE(model.ok()) << model.error();
      // "c" is none of the pieces, so encoding has to go through the unknown path, and every id it
      // returns must still index a piece.
      for (int id : model->encode("a b c")) EXPECT_LT(static_cast<std::size_t>(id), model->size());
    }
  }
}

}  // namespace
