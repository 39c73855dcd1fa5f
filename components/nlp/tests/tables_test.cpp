// The language tables, the model language values, the model files of the
// three services and the debug notation of entity lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nlp/error.hpp"
#include "nlp/ner/model.hpp"
#include "nlp/summarization/model.hpp"
#include "nlp/translation/languages.hpp"
#include "nlp/translation/resources.hpp"
#include "transformers/families.hpp"

namespace {

using host::language::Language;
namespace tr = nlp::translation;
namespace sm = nlp::summarization;

// The translation table as published: code and English name, in listing order.
const std::vector<std::pair<std::string, std::string>> kPublishedTable = {
    {"eng", "English"}, {"deu", "German"}, {"rus", "Russian"}, {"zho", "Chinese"}, {"fra", "French"},
    {"ara", "Arabic"}, {"heb", "Hebrew"}, {"spa", "Spanish"}, {"ita", "Italian"}, {"nld", "Dutch"},
    {"ace", "Achinese"}, {"acm", "Mesopotamian Arabic"}, {"acq", "Ta'izzi-Adeni Arabic"},
    {"aeb", "Tunisian Arabic"}, {"afr", "Afrikaans"}, {"aka", "Akan"}, {"amh", "Amharic"},
    {"apc", "Levantine Arabic"}, {"ars", "Najdi Arabic"}, {"ary", "Moroccan Arabic"}, {"arz", "Egyptian Arabic"},
    {"asm", "Assamese"}, {"ast", "Asturian"}, {"awa", "Awadhi"}, {"ayr", "Central Aymara"},
    {"azb", "South Azerbaijani"}, {"azj", "North Azerbaijani"}, {"bak", "Bashkir"}, {"bam", "Bambara"},
    {"ban", "Balinese"}, {"bel", "Belarusian"}, {"bem", "Bemba"}, {"ben", "Bengali"}, {"bho", "Bhojpuri"},
    {"bjn", "Banjar"}, {"bod", "Tibetan"}, {"bos", "Bosnian"}, {"bug", "Buginese"}, {"bul", "Bulgarian"},
    {"cat", "Catalan"}, {"ceb", "Cebuano"}, {"ces", "Czech"}, {"cjk", "Chokwe"}, {"ckb", "Central Kurdish"},
    {"crh", "Crimean Tatar"}, {"cym", "Welsh"}, {"dan", "Danish"}, {"dik", "Southwestern Dinka"}, {"dyu", "Dyula"},
    {"dzo", "Dzongkha"}, {"ell", "Modern Greek"}, {"epo", "Esperanto"}, {"est", "Estonian"}, {"eus", "Basque"},
    {"ewe", "Ewe"}, {"fao", "Faroese"}, {"fij", "Fijian"}, {"fin", "Finnish"}, {"fon", "Fon"}, {"fur", "Friulian"},
    {"fuv", "Nigerian Fulfulde"}, {"gaz", "West Central Oromo"}, {"gla", "Scottish Gaelic"}, {"gle", "Irish"},
    {"glg", "Galician"}, {"grn", "Guarani"}, {"guj", "Gujarati"}, {"hat", "Haitian"}, {"hau", "Hausa"},
    {"hin", "Hindi"}, {"hne", "Chhattisgarhi"}, {"hrv", "Croatian"}, {"hun", "Hungarian"}, {"hye", "Armenian"},
    {"ibo", "Igbo"}, {"ilo", "Iloko"}, {"ind", "Indonesian"}, {"isl", "Icelandic"}, {"jav", "Javanese"},
    {"jpn", "Japanese"}, {"kab", "Kabyle"}, {"kac", "Kachin"}, {"kam", "Kamba"}, {"kan", "Kannada"},
    {"kas", "Kashmiri"}, {"kat", "Georgian"}, {"kaz", "Kazakh"}, {"kbp", "Kabiyè"}, {"kea", "Kabuverdianu"},
    {"khk", "Halh Mongolian"}, {"khm", "Khmer"}, {"kik", "Kikuyu"}, {"kin", "Kinyarwanda"}, {"kir", "Kirghiz"},
    {"kmb", "Kimbundu"}, {"kmr", "Northern Kurdish"}, {"knc", "Central Kanuri"}, {"kon", "Kongo"},
    {"kor", "Korean"}, {"lao", "Lao"}, {"lav", "Latvian"}, {"lij", "Ligurian"}, {"lim", "Limburgan"},
    {"lin", "Lingala"}, {"lit", "Lithuanian"}, {"lmo", "Lombard"}, {"ltg", "Latgalian"}, {"ltz", "Luxembourgish"},
    {"lua", "Luba-Lulua"}, {"lug", "Ganda"}, {"luo", "Luo"}, {"lus", "Lushai"}, {"mag", "Magahi"},
    {"mai", "Maithili"}, {"mal", "Malayalam"}, {"mar", "Marathi"}, {"min", "Minangkabau"}, {"mkd", "Macedonian"},
    {"mlt", "Maltese"}, {"mni", "Manipuri"}, {"mos", "Mossi"}, {"mri", "Maori"}, {"mya", "Burmese"},
    {"nno", "Norwegian Nynorsk"}, {"nob", "Norwegian Bokmål"}, {"npi", "Nepali"}, {"nso", "Pedi"}, {"nus", "Nuer"},
    {"nya", "Nyanja"}, {"oci", "Occitan"}, {"ory", "Odia"}, {"pag", "Pangasinan"}, {"pan", "Panjabi"},
    {"pap", "Papiamento"}, {"pbt", "Southern Pashto"}, {"pes", "Iranian Persian"}, {"plt", "Plateau Malagasy"},
    {"pol", "Polish"}, {"por", "Portuguese"}, {"prs", "Dari"}, {"quy", "Ayacucho Quechua"}, {"ron", "Romanian"},
    {"run", "Rundi"}, {"sag", "Sango"}, {"san", "Sanskrit"}, {"sat", "Santali"}, {"scn", "Sicilian"},
    {"shn", "Shan"}, {"sin", "Sinhala"}, {"slk", "Slovak"}, {"slv", "Slovenian"}, {"smo", "Samoan"},
    {"sna", "Shona"}, {"snd", "Sindhi"}, {"som", "Somali"}, {"sot", "Southern Sotho"}, {"srd", "Sardinian"},
    {"srp", "Serbian"}, {"ssw", "Swati"}, {"sun", "Sundanese"}, {"swe", "Swedish"}, {"swh", "Swahili"},
    {"szl", "Silesian"}, {"tam", "Tamil"}, {"taq", "Tamasheq"}, {"tat", "Tatar"}, {"tel", "Telugu"},
    {"tgk", "Tajik"}, {"tgl", "Tagalog"}, {"tha", "Thai"}, {"tir", "Tigrinya"}, {"tpi", "Tok Pisin"},
    {"tsn", "Tswana"}, {"tso", "Tsonga"}, {"tuk", "Turkmen"}, {"tum", "Tumbuka"}, {"tur", "Turkish"},
    {"twi", "Twi"}, {"tzm", "Central Atlas Tamazight"}, {"uig", "Uighur"}, {"ukr", "Ukrainian"},
    {"umb", "Umbundu"}, {"urd", "Urdu"}, {"uzn", "Northern Uzbek"}, {"vec", "Venetian"}, {"vie", "Vietnamese"},
    {"war", "Waray"}, {"wol", "Wolof"}, {"xho", "Xhosa"}, {"ydd", "Eastern Yiddish"}, {"yid", "Yiddish"},
    {"yor", "Yoruba"}, {"yue", "Yue Chinese"}, {"zul", "Zulu"},
};

// Sets or unsets an environment variable for one scope and restores the earlier value, or its
// absence, on destruction. A null value means unset. Objects in a scope are destroyed in reverse
// order, so each Env puts back what the one declared before it left.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the string getenv points to may not survive the
    // setenv call that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Env() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // The pointer is kept as given, so the name must outlive the Env; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Compares the table with the published list index by index, by code and by name, and requires
// every name to be distinct.
TEST(TranslationTable, EntriesInOrderWithTheirNames) {
  const auto& languages = tr::TARGET_LANGUAGES->languages;
  // Both size checks stop the test before the loop could index past the end of either list.
  ASSERT_EQ(languages.size(), 194u);
  ASSERT_EQ(kPublishedTable.size(), 194u);
  for (std::size_t i = 0; i < languages.size(); ++i) {
    EXPECT_EQ(languages[i].code, kPublishedTable[i].first) << i;
    EXPECT_EQ(languages[i].name, kPublishedTable[i].second) << i;
  }
  // Spot checks at the two ends and at the point where the ten leading languages give way to
  // alphabetical order.
  EXPECT_EQ(languages.front(), (Language{"English", "eng"}));
  EXPECT_EQ(languages[9], (Language{"Dutch", "nld"}));
  EXPECT_EQ(languages[10], (Language{"Achinese", "ace"}));
  EXPECT_EQ(languages.back(), (Language{"Zulu", "zul"}));
  std::set<std::string_view> names;
  for (const auto& l : languages) names.insert(l.name);
  EXPECT_EQ(names.size(), 194u) << "the page picks a language by its name";
}

// Eight threads reaching the table at the same time must all get the same object, and it must hold
// all 194 entries.
TEST(TranslationTable, BuiltOnceUnderConcurrentFirstUse) {
  std::vector<const host::language::LanguageSupport*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot in seen, so no lock is needed.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &tr::TARGET_LANGUAGES.get(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->languages.size(), 194u);
}

TEST(TranslationTable, CodeChecks) {
  struct Case {
    const char* code;
    const char* error;  // nullptr: accepted
  };
  // Two kinds of failure. Strings that do not convert, such as a wrong case, two letters or an
  // unknown code, report a conversion failure. Valid ISO codes outside the table, such as swa and
  // lat, report that the language is not supported. ydd and yid are both rows.
  const Case cases[] = {
      {"ydd", nullptr},
      {"yid", nullptr},
      {"NLD", "converting to language from iso 639-3 code NLD failed"},
      {"en", "converting to language from iso 639-3 code en failed"},
      {"xyz", "converting to language from iso 639-3 code xyz failed"},
      {"swa", "iso 639-3 code swa not a supported language"},
      {"lat", "iso 639-3 code lat not a supported language"},
  };
  for (const auto& c : cases) {
    auto r = tr::TARGET_LANGUAGES->try_from_code(c.code);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.code;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.code;
    // Both kinds carry Kind::Language; only the text tells them apart.
    EXPECT_EQ(r.error().kind, host::HostError::Kind::Language);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(FromLanguage, ModelLanguageValues) {
  // Besides the direct lookups, "ENG" (case), "en", "" and "engl" (length) and "xyz" (unknown) all
  // fall back to eng_Latn, still marked as a FLORES code.
  const std::pair<const char*, const char*> cases[] = {
      {"ara", "arb_Arab"}, {"lav", "lvs_Latn"}, {"zho", "zho_Hans"}, {"yue", "yue_Hant"}, {"ace", "ace_Arab"},
      {"mni", "mni_Beng"}, {"ydd", "ydd_Hebr"}, {"rus", "rus_Cyrl"}, {"deu", "deu_Latn"}, {"knc", "knc_Latn"},
      {"kas", "kas_Arab"}, {"tzm", "tzm_Tfng"}, {"kor", "kor_Hang"}, {"eng", "eng_Latn"}, {"ENG", "eng_Latn"},
      {"en", "eng_Latn"},  {"", "eng_Latn"},    {"xyz", "eng_Latn"}, {"engl", "eng_Latn"},
  };
  for (const auto& [code, flores] : cases) {
    EXPECT_EQ(tr::from_language(code), (tr::ModelLanguage{flores, true})) << code;
  }
  const auto npi = tr::from_language("npi"), yid = tr::from_language("yid");
  EXPECT_FALSE(npi.has_flores_code);
  EXPECT_FALSE(yid.has_flores_code);
  // The two name values differ, so Nepali and Yiddish stay distinct even though neither has a
  // code.
  EXPECT_NE(npi, yid);
}

TEST(FromLanguage, AcceptedLanguagesAreTheTablesCodesAndThreeMore) {
  const auto& accepted = tr::accepted_languages();
  // The expected count is 192 table values plus 3 extras. The unique count being equal shows there
  // are no duplicates.
  EXPECT_EQ(accepted.size(), 195u);
  std::set<std::string> unique(accepted.begin(), accepted.end());
  EXPECT_EQ(unique.size(), 195u);
  for (const auto& l : tr::TARGET_LANGUAGES->languages) {
    const auto m = tr::from_language(l.code);
    // A language's value appears in the list exactly when it has a FLORES code, and then appears
    // once.
    EXPECT_EQ(unique.count(std::string(m.value)), m.has_flores_code ? 1u : 0u) << l.code;
    // Every code is a FLORES-200 code: the language code, "_" and a script.
    if (m.has_flores_code) {
      EXPECT_EQ(m.value.size(), 8u) << l.code;
    }
  }
  // The three extras are in the list even though no table code leads to them.
  for (const char* extra : {"ajp_Arab", "als_Latn", "zsm_Latn"}) EXPECT_EQ(unique.count(extra), 1u) << extra;
}

TEST(Resources, TranslationFilesInTheDatasetRepository) {
  // The variable ends in "/", yet the expected URLs below have a single slash after the host, so
  // the test relies on that trailing slash not being doubled.
  Env hub("LEXICONHAVEN_HUB_URL", "http://127.0.0.1:9/");
  Env repo("LEXICONHAVEN_NLLB_REPO", "someone/nllb-200-1.3B");
  const auto r = tr::resources();
  const std::string base = "http://127.0.0.1:9/datasets/someone/nllb-200-1.3B";
  EXPECT_EQ(r.vocab, (nlp::Resource{"nllb200-1_3b/vocab", base + "/resolve/main/tokenizer.json"}));
  // Only the config is expected under /raw/main/; the other three files use /resolve/main/.
  EXPECT_EQ(r.config, (nlp::Resource{"nllb200-1_3b/config", base + "/raw/main/config.json"}));
  EXPECT_EQ(r.model, (nlp::Resource{"nllb200-1_3b/model", base + "/resolve/main/model.safetensors"}));
  // The cache key ends in "merge", while the field is named merges.
  EXPECT_EQ(r.merges, (nlp::Resource{"nllb200-1_3b/merge", base + "/resolve/main/sentencepiece.bpe.model"}));
}

TEST(Resources, SummarizationFamiliesByExactName) {
  Env hub("LEXICONHAVEN_HUB_URL", "https://hub.example");
  // Leaving this unset makes the lt URLs below use the default LongT5 repository from
  // configuration.
  Env longt5("LEXICONHAVEN_LONGT5_REPO", nullptr);
  const std::string h = "https://hub.example/";
  struct Case {
    const char* name;
    const char* family;
    nlp::Resource vocab, config, model;
    std::optional<nlp::Resource> merges;
  };
  const nlp::Resource bart_vocab{"bart-cnn/vocab", h + "roberta-large/resolve/main/vocab.json"};
  const nlp::Resource bart_config{"bart-cnn/config", h + "facebook/bart-large-cnn/resolve/main/config.json"};
  const nlp::Resource bart_model{"bart-cnn/model", h + "facebook/bart-large-cnn/resolve/main/model.safetensors"};
  const nlp::Resource bart_merges{"bart-cnn/merges", h + "roberta-large/resolve/main/merges.txt"};
  const std::string lt = h + "pszemraj/long-t5-tglobal-base-16384-book-summary/resolve/main/";
  const std::string pg = h + "google/pegasus-cnn_dailymail/resolve/main/";
  const std::string pn = h + "microsoft/prophetnet-large-uncased-cnndm/resolve/main/";
  const nlp::Resource pegasus_spiece{"pegasus-cnn_dailymail/spiece", pg + "spiece.model"};
  // Exact family names get their own files. Every other string, including a different case, a
  // trailing space, an empty name or a lowercase family name, gets Bart and Bart's merges.
  const std::vector<Case> cases = {
      {"T5", "T5", {"t5-base/spiece", h + "t5-base/resolve/main/spiece.model"},
       {"t5-base/config", h + "t5-base/resolve/main/config.json"},
       {"t5-base/model", h + "t5-base/resolve/main/model.safetensors"}, std::nullopt},
      {"LongT5", "LongT5",
       {"longt5-tglobal-base-book-summary/spiece", lt + "spiece.model"},
       {"longt5-tglobal-base-book-summary/config", lt + "config.json"},
       {"longt5-tglobal-base-book-summary/model", lt + "model.safetensors"}, std::nullopt},
      {"Pegasus", "Pegasus", pegasus_spiece,
       {"pegasus-cnn_dailymail/config", pg + "config.json"},
       {"pegasus-cnn_dailymail/model", pg + "model.safetensors"}, pegasus_spiece},
      {"ProphetNet", "ProphetNet",
       {"prophetnet-large-uncased-cnndm/vocab", pn + "prophetnet.tokenizer"},
       {"prophetnet-large-uncased-cnndm/config", pn + "config.json"},
       {"prophetnet-large-uncased-cnndm/model", pn + "model.safetensors"}, std::nullopt},
      {"BART", "Bart", bart_vocab, bart_config, bart_model, bart_merges},
      {"t5", "Bart", bart_vocab, bart_config, bart_model, bart_merges},
      {"", "Bart", bart_vocab, bart_config, bart_model, bart_merges},
      {"Pegasus ", "Bart", bart_vocab, bart_config, bart_model, bart_merges},
      {"prophetnet", "Bart", bart_vocab, bart_config, bart_model, bart_merges},
  };
  for (const auto& c : cases) {
    const auto type = sm::model_type_from_name(c.name);
    EXPECT_EQ(type.family, c.family) << c.name;
    const auto r = sm::resources(type);
    EXPECT_EQ(r.vocab, c.vocab) << c.name;
    EXPECT_EQ(r.config, c.config) << c.name;
    EXPECT_EQ(r.model, c.model) << c.name;
    EXPECT_EQ(r.merges, c.merges) << c.name;
  }
  // Declared last, so it is destroyed first and restores the unset state left by longt5; longt5
  // then restores the original value.
  Env mirror("LEXICONHAVEN_LONGT5_REPO", "mirror/long-t5");
  // The new repository appears without any other step, because it is read each time the resources
  // are built.
  EXPECT_EQ(sm::resources(sm::model_type_from_name("LongT5")).model.url,
            h + "mirror/long-t5/resolve/main/model.safetensors");
}

// Every summarization family of the library has its own files here, and the
// request names reach exactly those families (the name is the library's).
TEST(Resources, EverySummarizationFamilyHasItsFiles) {
  Env hub("LEXICONHAVEN_HUB_URL", "https://hub.example");
  // The library's summarization families, in the order the library gives them, must match kFiles.
  const auto families = transformers::family_names(transformers::Task::Summarization);
  EXPECT_EQ(families, (std::vector<std::string_view>{"Bart", "T5", "LongT5", "Pegasus", "ProphetNet"}));
  std::set<std::string> keys;
  for (std::string_view family : families) {
    const auto type = sm::model_type_from_name(family);
    EXPECT_EQ(type.family, family);
    keys.insert(sm::resources(type).model.key);
  }
  // Equal sizes mean no two families share the cache key for their weights.
  EXPECT_EQ(keys.size(), families.size());
  // Families of the other tasks are no summarization models: those names select Bart.
  for (const char* other : {"NLLB", "XLM-RoBERTa"}) EXPECT_EQ(sm::model_type_from_name(other).family, "Bart");
}

// Pins every value set by the summarization generation settings.
TEST(Resources, SummarizationGenerationSettings) {
  const auto g = sm::generation_settings();
  EXPECT_EQ(g.min_length, 56);
  EXPECT_EQ(g.max_length, 142);
  EXPECT_EQ(g.do_sample, false);
  EXPECT_EQ(g.early_stopping, true);
  EXPECT_EQ(g.num_beams, 3);
  EXPECT_EQ(g.temperature, 1.0);
  EXPECT_EQ(g.top_k, 50);
  EXPECT_EQ(g.top_p, 1.0);
  EXPECT_EQ(g.repetition_penalty, 1.0);
  EXPECT_EQ(g.length_penalty, 1.0);
  EXPECT_EQ(g.no_repeat_ngram_size, 3);
  EXPECT_EQ(g.num_return_sequences, 1);
}

// The model's own length limit (config.json's max_length) stays unset.
TEST(Resources, TranslationGenerationSettings) {
  const auto g = tr::generation_settings();
  EXPECT_EQ(g.num_beams, 4);
  EXPECT_EQ(g.early_stopping, true);
  EXPECT_EQ(g.length_penalty, 1.0);
  EXPECT_EQ(g.no_repeat_ngram_size, 0);
  EXPECT_EQ(g.min_length, 0);
  EXPECT_EQ(g.repetition_penalty, 1.0);
  EXPECT_EQ(g.do_sample, false);
  EXPECT_EQ(g.num_return_sequences, 1);
  // max_length is optional and stays empty for translation.
  EXPECT_FALSE(g.max_length.has_value());
}

TEST(EntityTable, FourLanguagesAndTheirFiles) {
  const auto& languages = nlp::ner::TARGET_LANGUAGES->languages;
  // Four languages in the order of the repository table, with names produced by the conversion.
  EXPECT_EQ(languages, (std::vector<Language>{{"English", "eng"}, {"German", "deu"}, {"Dutch", "nld"}, {"Spanish", "spa"}}));
  // "fra" converts but has no repository, while "en" does not convert at all, so the two give
  // different errors.
  EXPECT_EQ(nlp::ner::TARGET_LANGUAGES->try_from_code("fra").error().text(), "iso 639-3 code fra not a supported language");
  EXPECT_EQ(nlp::ner::TARGET_LANGUAGES->try_from_code("en").error().text(),
            "converting to language from iso 639-3 code en failed");

  // The hub variable is set only after the table checks, since the language list does not use it.
  Env hub("LEXICONHAVEN_HUB_URL", "https://hub.example");
  const std::pair<const char*, const char*> repos[] = {
      {"xlm-roberta-ner-en", "xlm-roberta-large-finetuned-conll03-english"},
      {"xlm-roberta-ner-de", "xlm-roberta-large-finetuned-conll03-german"},
      {"xlm-roberta-ner-nl", "xlm-roberta-large-finetuned-conll02-dutch"},
      {"xlm-roberta-ner-es", "xlm-roberta-large-finetuned-conll02-spanish"},
  };
  // Relies on languages[i] having the same order as repos[i].
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string prefix = repos[i].first;
    const std::string base = std::string("https://hub.example/") + repos[i].second + "/resolve/main/";
    EXPECT_EQ(nlp::ner::Model::vocabulary_resource(languages[i]),
              (nlp::Resource{prefix + "/spiece", base + "sentencepiece.bpe.model"}));
    EXPECT_EQ(nlp::ner::Model::config_resource(languages[i]), (nlp::Resource{prefix + "/config", base + "config.json"}));
    EXPECT_EQ(nlp::ner::Model::model_resource(languages[i]),
              (nlp::Resource{prefix + "/model", base + "model.safetensors"}));
  }
  // Matching uses only the code, exactly: "en" and "ENG" find nothing even with the name English,
  // and French has no repository.
  for (const Language& other : {Language{"French", "fra"}, Language{"English", "en"}, Language{"English", "ENG"}}) {
    EXPECT_FALSE(nlp::ner::Model::model_resource(other)) << other.code;
    EXPECT_FALSE(nlp::ner::Model::config_resource(other)) << other.code;
    EXPECT_FALSE(nlp::ner::Model::vocabulary_resource(other)) << other.code;
  }
}

TEST(EntityDebugNotation, Scores) {
  // Expected forms: the shortest digits that read back the same value, with ".0" added to whole
  // numbers. Values below 1e-4 use an exponent with no plus sign or padding, so 0.0001 stays
  // decimal while 0.000099999 becomes 9.9999e-5. 1e21 is written out in full, and the sign of -0.0
  // is kept.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.2779476547892408, "0.2779476547892408"},
      {0.10383400554937215, "0.10383400554937215"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.000099999, "9.9999e-5"},
      {1.5e-5, "1.5e-5"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {0.053294987616426, "0.053294987616426"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.0, "2.0"},
      {123456.0, "123456.0"},
      {1e21, "1000000000000000000000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-0.25, "-0.25"},
      {-2e-5, "-2e-5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(nlp::ner::debug_score(value), text) << text;
}

TEST(EntityDebugNotation, Lists) {
  using nlp::ner::Entity;
  // An empty list prints as "[]".
  EXPECT_EQ(nlp::ner::debug_list({}), "[]");
  EXPECT_EQ(nlp::ner::debug_list({Entity{"PER", "Angela Merkel", 1.0}}),
            R"([Entity { tag: "PER", entity: "Angela Merkel", score: 1.0 }])");
  // Quotes, backslashes, newlines and tabs in the entity are escaped, non-ASCII text passes
  // through unchanged, and entries are separated by ", ".
  EXPECT_EQ(nlp::ner::debug_list({Entity{"ORG", "say \"hi\"\\", 0.5}, Entity{"LOC", "a\nb\tc", 1.5e-5},
                                  Entity{"MISC", "Ça va", 0.25}}),
            R"([Entity { tag: "ORG", entity: "say \"hi\"\\", score: 0.5 }, )"
            R"(Entity { tag: "LOC", entity: "a\nb\tc", score: 1.5e-5 }, )"
            R"(Entity { tag: "MISC", entity: "Ça va", score: 0.25 }])");
}

// text gives the bare message, and debug wraps it in the variant's name. An error from from_host
// nests the host error's own variant inside Host.
TEST(NlpError, TextAndDiagnosticForm) {
  EXPECT_EQ(nlp::NlpError::engine("No merges specified!").text(), "No merges specified!");
  EXPECT_EQ(nlp::NlpError::engine("No merges specified!").debug(), R"(Engine("No merges specified!"))");
  EXPECT_EQ(nlp::NlpError::model("m").debug(), R"(Model("m"))");
  const auto host = nlp::NlpError::from_host(host::HostError::language("iso 639-3 code fra not a supported language"));
  EXPECT_EQ(host.text(), "iso 639-3 code fra not a supported language");
  EXPECT_EQ(host.debug(), R"(Host(Language("iso 639-3 code fra not a supported language")))");
}

}  // namespace
