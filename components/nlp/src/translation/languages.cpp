/*
 * Maps the translation table's 194 ISO 639-3 codes to the language values the translation model
 * takes. kCodes fixes the order of the language table, which detail::target_languages builds once
 * by converting each code. from_language finds a code's FLORES-200 value in kFlores. For npi and
 * yid it returns a language name marked as having no code, and it falls back to English for
 * anything else it does not know. accepted_languages lists the FLORES value of every table code
 * that has one, in table order, followed by kUnreached. The translation model passes that list as
 * both its source and target languages.
 */
#include "nlp/translation/languages.hpp"

#include <array>
#include <cstdlib>
#include <cstdio>
#include <string>

namespace nlp::translation {

namespace {

// The table's codes in listing order.
constexpr std::array<std::string_view, 194> kCodes = {
    "eng", "deu", "rus", "zho", "fra", "ara", "heb", "spa", "ita", "nld", "ace", "acm", "acq", "aeb", "afr",
    "aka", "amh", "apc", "ars", "ary", "arz", "asm", "ast", "awa", "ayr", "azb", "azj", "bak", "bam", "ban",
    "bel", "bem", "ben", "bho", "bjn", "bod", "bos", "bug", "bul", "cat", "ceb", "ces", "cjk", "ckb", "crh",
    "cym", "dan", "dik", "dyu", "dzo", "ell", "epo", "est", "eus", "ewe", "fao", "fij", "fin", "fon", "fur",
    "fuv", "gaz", "gla", "gle", "glg", "grn", "guj", "hat", "hau", "hin", "hne", "hrv", "hun", "hye", "ibo",
    "ilo", "ind", "isl", "jav", "jpn", "kab", "kac", "kam", "kan", "kas", "kat", "kaz", "kbp", "kea", "khk",
    "khm", "kik", "kin", "kir", "kmb", "kmr", "knc", "kon", "kor", "lao", "lav", "lij", "lim", "lin", "lit",
    "lmo", "ltg", "ltz", "lua", "lug", "luo", "lus", "mag", "mai", "mal", "mar", "min", "mkd", "mlt", "mni",
    "mos", "mri", "mya", "nno", "nob", "npi", "nso", "nus", "nya", "oci", "ory", "pag", "pan", "pap", "pbt",
    "pes", "plt", "pol", "por", "prs", "quy", "ron", "run", "sag", "san", "sat", "scn", "shn", "sin", "slk",
    "slv", "smo", "sna", "snd", "som", "sot", "srd", "srp", "ssw", "sun", "swe", "swh", "szl", "tam",
    "taq", "tat", "tel", "tgk", "tgl", "tha", "tir", "tpi", "tsn", "tso", "tuk", "tum", "tur", "twi", "tzm",
    "uig", "ukr", "umb", "urd", "uzn", "vec", "vie", "war", "wol", "xho", "ydd", "yid", "yor", "yue", "zul",
};

// Pairs a table code with its FLORES-200 value, which need not start with the same letters: ara
// maps to arb_Arab and lav to lvs_Latn.
struct Flores {
  std::string_view code;
  std::string_view flores;
};

// The FLORES-200 code of every table code but npi and yid, which have none.
constexpr Flores kFlores[] = {
    {"ace", "ace_Arab"}, {"acm", "acm_Arab"}, {"acq", "acq_Arab"}, {"aeb", "aeb_Arab"}, {"afr", "afr_Latn"},
    {"aka", "aka_Latn"}, {"amh", "amh_Ethi"}, {"apc", "apc_Arab"}, {"ara", "arb_Arab"}, {"ars", "ars_Arab"},
    {"ary", "ary_Arab"}, {"arz", "arz_Arab"}, {"asm", "asm_Beng"}, {"ast", "ast_Latn"}, {"awa", "awa_Deva"},
    {"ayr", "ayr_Latn"}, {"azb", "azb_Arab"}, {"azj", "azj_Latn"}, {"bak", "bak_Cyrl"}, {"bam", "bam_Latn"},
    {"ban", "ban_Latn"}, {"bel", "bel_Cyrl"}, {"bem", "bem_Latn"}, {"ben", "ben_Beng"}, {"bho", "bho_Deva"},
    {"bjn", "bjn_Arab"}, {"bod", "bod_Tibt"}, {"bos", "bos_Latn"}, {"bug", "bug_Latn"}, {"bul", "bul_Cyrl"},
    {"cat", "cat_Latn"}, {"ceb", "ceb_Latn"}, {"ces", "ces_Latn"}, {"cjk", "cjk_Latn"}, {"ckb", "ckb_Arab"},
    {"crh", "crh_Latn"}, {"cym", "cym_Latn"}, {"dan", "dan_Latn"}, {"deu", "deu_Latn"}, {"dik", "dik_Latn"},
    {"dyu", "dyu_Latn"}, {"dzo", "dzo_Tibt"}, {"ell", "ell_Grek"}, {"eng", "eng_Latn"}, {"epo", "epo_Latn"},
    {"est", "est_Latn"}, {"eus", "eus_Latn"}, {"ewe", "ewe_Latn"}, {"fao", "fao_Latn"}, {"fij", "fij_Latn"},
    {"fin", "fin_Latn"}, {"fon", "fon_Latn"}, {"fra", "fra_Latn"}, {"fur", "fur_Latn"}, {"fuv", "fuv_Latn"},
    {"gaz", "gaz_Latn"}, {"gla", "gla_Latn"}, {"gle", "gle_Latn"}, {"glg", "glg_Latn"}, {"grn", "grn_Latn"},
    {"guj", "guj_Gujr"}, {"hat", "hat_Latn"}, {"hau", "hau_Latn"}, {"heb", "heb_Hebr"}, {"hin", "hin_Deva"},
    {"hne", "hne_Deva"}, {"hrv", "hrv_Latn"}, {"hun", "hun_Latn"}, {"hye", "hye_Armn"}, {"ibo", "ibo_Latn"},
    {"ilo", "ilo_Latn"}, {"ind", "ind_Latn"}, {"isl", "isl_Latn"}, {"ita", "ita_Latn"}, {"jav", "jav_Latn"},
    {"jpn", "jpn_Jpan"}, {"kab", "kab_Latn"}, {"kac", "kac_Latn"}, {"kam", "kam_Latn"}, {"kan", "kan_Knda"},
    {"kas", "kas_Arab"}, {"kat", "kat_Geor"}, {"kaz", "kaz_Cyrl"}, {"kbp", "kbp_Latn"}, {"kea", "kea_Latn"},
    {"khk", "khk_Cyrl"}, {"khm", "khm_Khmr"}, {"kik", "kik_Latn"}, {"kin", "kin_Latn"}, {"kir", "kir_Cyrl"},
    {"kmb", "kmb_Latn"}, {"kmr", "kmr_Latn"}, {"knc", "knc_Latn"}, {"kon", "kon_Latn"}, {"kor", "kor_Hang"},
    {"lao", "lao_Laoo"}, {"lav", "lvs_Latn"}, {"lij", "lij_Latn"}, {"lim", "lim_Latn"}, {"lin", "lin_Latn"},
    {"lit", "lit_Latn"}, {"lmo", "lmo_Latn"}, {"ltg", "ltg_Latn"}, {"ltz", "ltz_Latn"}, {"lua", "lua_Latn"},
    {"lug", "lug_Latn"}, {"luo", "luo_Latn"}, {"lus", "lus_Latn"}, {"mag", "mag_Deva"}, {"mai", "mai_Deva"},
    {"mal", "mal_Mlym"}, {"mar", "mar_Deva"}, {"min", "min_Latn"}, {"mkd", "mkd_Cyrl"}, {"mlt", "mlt_Latn"},
    {"mni", "mni_Beng"}, {"mos", "mos_Latn"}, {"mri", "mri_Latn"}, {"mya", "mya_Mymr"}, {"nld", "nld_Latn"},
    {"nno", "nno_Latn"}, {"nob", "nob_Latn"}, {"nso", "nso_Latn"}, {"nus", "nus_Latn"}, {"nya", "nya_Latn"},
    {"oci", "oci_Latn"}, {"ory", "ory_Orya"}, {"pag", "pag_Latn"}, {"pan", "pan_Guru"}, {"pap", "pap_Latn"},
    {"pbt", "pbt_Arab"}, {"pes", "pes_Arab"}, {"plt", "plt_Latn"}, {"pol", "pol_Latn"}, {"por", "por_Latn"},
    {"prs", "prs_Arab"}, {"quy", "quy_Latn"}, {"ron", "ron_Latn"}, {"run", "run_Latn"}, {"rus", "rus_Cyrl"},
    {"sag", "sag_Latn"}, {"san", "san_Deva"}, {"sat", "sat_Beng"}, {"scn", "scn_Latn"}, {"shn", "shn_Mymr"},
    {"sin", "sin_Sinh"}, {"slk", "slk_Latn"}, {"slv", "slv_Latn"}, {"smo", "smo_Latn"}, {"sna", "sna_Latn"},
    {"snd", "snd_Arab"}, {"som", "som_Latn"}, {"sot", "sot_Latn"}, {"spa", "spa_Latn"}, {"srd", "srd_Latn"},
    {"srp", "srp_Cyrl"}, {"ssw", "ssw_Latn"}, {"sun", "sun_Latn"}, {"swe", "swe_Latn"}, {"swh", "swh_Latn"},
    {"szl", "szl_Latn"}, {"tam", "tam_Taml"}, {"taq", "taq_Latn"}, {"tat", "tat_Cyrl"}, {"tel", "tel_Telu"},
    {"tgk", "tgk_Cyrl"}, {"tgl", "tgl_Latn"}, {"tha", "tha_Thai"}, {"tir", "tir_Ethi"}, {"tpi", "tpi_Latn"},
    {"tsn", "tsn_Latn"}, {"tso", "tso_Latn"}, {"tuk", "tuk_Latn"}, {"tum", "tum_Latn"}, {"tur", "tur_Latn"},
    {"twi", "twi_Latn"}, {"tzm", "tzm_Tfng"}, {"uig", "uig_Arab"}, {"ukr", "ukr_Cyrl"}, {"umb", "umb_Latn"},
    {"urd", "urd_Arab"}, {"uzn", "uzn_Latn"}, {"vec", "vec_Latn"}, {"vie", "vie_Latn"}, {"war", "war_Latn"},
    {"wol", "wol_Latn"}, {"xho", "xho_Latn"}, {"ydd", "ydd_Hebr"}, {"yor", "yor_Latn"}, {"yue", "yue_Hant"},
    {"zho", "zho_Hans"}, {"zul", "zul_Latn"},
};

// FLORES-200 languages that no table code reaches, accepted all the same.
constexpr std::string_view kUnreached[] = {"ajp_Arab", "als_Latn", "zsm_Latn"};

// The fallback value. It is marked as a FLORES code, so a fallback cannot be told apart from a
// real request for English.
constexpr ModelLanguage kEnglish{"eng_Latn", true};

}  // namespace

namespace detail {

// Builds the table in kCodes order, so English is at index 0, Dutch at 9 and Achinese at 10. The
// language names come from the conversion, not from this file.
const host::language::LanguageSupport& target_languages() {
  // The function-local static is built once, on first call, and C++ makes that first build
  // thread-safe.
  static const host::language::LanguageSupport table = [] {
    host::language::LanguageSupport s;
    s.languages.reserve(kCodes.size());
    for (std::string_view code : kCodes) {
      auto l = host::language::Language::try_from(code);
      if (!l) {
        // Every code is in the ISO 639-3 table the program carries.
        std::fprintf(stderr, "translation table: %s\n", l.error().text().c_str());
        // Stops the program rather than returning a table that is missing a row.
        std::abort();
      }
      s.languages.push_back(*l);
    }
    return s;
  }();
  return table;
}

}  // namespace detail

ModelLanguage from_language(std::string_view code) {
  // Codes of any length but three, such as "", "en" or "engl", go straight to English without
  // searching.
  if (code.size() != 3) return kEnglish;
  // These two get language names instead of FLORES values, with has_flores_code false, so
  // accepted_languages leaves them out.
  if (code == "npi") return ModelLanguage{"Nepali", false};
  if (code == "yid") return ModelLanguage{"Yiddish", false};
  // A linear, case-sensitive search, so "ENG" matches no entry and ends at the English fallback
  // below.
  for (const auto& f : kFlores) {
    if (f.code == code) return ModelLanguage{f.flores, true};
  }
  // An unknown three-letter code such as "xyz" also becomes eng_Latn.
  return kEnglish;
}

const std::vector<std::string>& accepted_languages() {
  // Built once, on first call. 194 table codes less npi and yid leave 192 values, and the three
  // from kUnreached make 195.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (std::string_view code : kCodes) {
      ModelLanguage m = from_language(code);
      // Only FLORES values pass this check, so the names returned for npi and yid never enter the
      // list.
      if (m.has_flores_code) out.emplace_back(m.value);
    }
    // These come after every table value, so the table's order is kept at the front of the list.
    for (std::string_view u : kUnreached) out.emplace_back(u);
    return out;
  }();
  return list;
}

}  // namespace nlp::translation
