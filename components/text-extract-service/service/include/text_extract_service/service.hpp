#pragma once
// The text-extraction service: the text of every page of a PDF file on this
// machine, numbered from 0.
#include "rpc/pb/text_extract.hpp"

namespace text_extract_service {

class TextExtractService final : public pb::text_extract::TextExtract {
 public:
  // Prints one progress line, then reads the whole document on the calling
  // thread; any reader failure is answered with status 13 and its text.
  rpc::Reply<pb::text_extract::TextExtractReply> extract_text(
      rpc::Request<pb::text_extract::TextExtractRequest> request) const override;
};

}  // namespace text_extract_service
