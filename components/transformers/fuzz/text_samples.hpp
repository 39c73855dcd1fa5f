#pragma once
// Texts the tokenizer targets encode with whatever model the input made.
#include <string_view>

namespace fuzz_samples {

inline constexpr std::string_view kTexts[] = {
    "",
    " ",
    "Hello world, it's 2024!",
    "  Leading and   inner\tspaces\n\nnew lines  ",
    "Ünïcödé: naïve café, straße, ΑΒΓ, кириллица",
    "日本語のテキストと中文",
    "emoji \xF0\x9F\x98\x80 and combining e\xCC\x81",
    "<s> </s> <unk> <pad> [CLS] [SEP] [MASK] ▁piece",
    "\xFF\xFE not UTF-8 \xC3",
};

}  // namespace fuzz_samples
