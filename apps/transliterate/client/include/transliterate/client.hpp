#pragma once
// Client functions of the transliteration service: each opens its own
// connection to `address` (such as rpc::kServiceAddress), makes one call and
// closes the connection.
#include <string>
#include <string_view>
#include <vector>

#include "rpc/pb/transliterate.hpp"

namespace transliterate {

// "/transliterate.Translit/Transliterate"
rpc::CallResult<pb::transliterate::TranslitReply> transliterate(std::string_view address,
                                                                std::vector<std::string> texts);

// "/transliterate.Translit/TransliterateReverse"
rpc::CallResult<pb::transliterate::TranslitReply> transliterate_reverse(std::string_view address,
                                                                        std::vector<std::string> texts,
                                                                        std::string from_language);

// "/transliterate.Translit/ListLanguages"
rpc::CallResult<pb::transliterate::LanguagesReply> list_languages(std::string_view address);

}  // namespace transliterate
