#pragma once
// The transliteration service: every language pack at once from Latin, one
// named pack back to Latin, and the list of packs.
#include <memory>
#include <vector>

#include "rpc/pb/transliterate.hpp"
#include "scriptshift/transliterator.hpp"

namespace transliterate {

class TransliterationService final : public pb::transliterate::Translit {
 public:
  // Builds the eight packs' transliterators, in service order: armenian,
  // bulgarian, greek, latin1, makedonian, russian, serbian, ukranian.
  TransliterationService();

  // The one shared instance the host builds at start-up, before serving.
  static std::shared_ptr<const TransliterationService> default_service();

  rpc::Reply<pb::transliterate::TranslitReply> transliterate(
      rpc::Request<pb::transliterate::TranslitRequest> request) const override;
  rpc::Reply<pb::transliterate::TranslitReply> transliterate_reverse(
      rpc::Request<pb::transliterate::TranslitReverseRequest> request) const override;
  rpc::Reply<pb::transliterate::LanguagesReply> list_languages(
      rpc::Request<pb::google::protobuf::Empty> request) const override;

  // Never changed after construction; read by every call without locks.
  const std::vector<scriptshift::Transliterator> transliterators;
};

}  // namespace transliterate
