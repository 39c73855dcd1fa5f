/*
 * Answers ExtractText by printing a progress line with the quoted path, reading the PDF, and
 * copying each page's text and index into the reply, with the request path returned unchanged.
 */
#include "text_extract_service/service.hpp"

#include "conventions/conventions.hpp"
#include "pdf_utils/pdf.hpp"

namespace text_extract_service {

rpc::Reply<pb::text_extract::TextExtractReply> TextExtractService::extract_text(
    rpc::Request<pb::text_extract::TextExtractRequest> request) const {
  std::string path = std::move(request.message.path);
  conventions::print_line("Got a request to extract text from " + conventions::quoted(path) + "\n");

  auto pdf = pdf_utils::Pdf::new_(path);
  // Any reader error becomes status internal carrying only the reader's own text.
  if (!pdf.ok()) return runtime::err(rpc::Status::internal(pdf.error().to_string()));

  pb::text_extract::TextExtractReply reply;
  reply.pages.reserve(pdf.value().pages.size());
  for (auto& [text, index] : pdf.value().pages)
    reply.pages.push_back(pb::text_extract::TextPage{static_cast<std::uint32_t>(index), std::move(text)});
  reply.path = std::move(path);
  return rpc::Response<pb::text_extract::TextExtractReply>{std::move(reply), {}};
}

}  // namespace text_extract_service
