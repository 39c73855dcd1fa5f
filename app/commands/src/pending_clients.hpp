#pragma once
// Stand-ins for the transliteration and text-extraction client functions
// until their components provide them.
#include <string>
#include <string_view>
#include <vector>

#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/transliterate.hpp"

namespace lexiconhaven::pending {

rpc::CallResult<pb::transliterate::TranslitReply> transliterate(std::string_view address,
                                                                std::vector<std::string> texts);
rpc::CallResult<pb::transliterate::TranslitReply> transliterate_reverse(std::string_view address,
                                                                        std::vector<std::string> texts,
                                                                        std::string from_language);
rpc::CallResult<pb::transliterate::LanguagesReply> list_transliterate_languages(std::string_view address);
rpc::CallResult<pb::text_extract::TextExtractReply> run(std::string_view address, std::string path);

}  // namespace lexiconhaven::pending
