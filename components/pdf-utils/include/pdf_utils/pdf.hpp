#pragma once
// The text of every page of a PDF file, read through MuPDF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace pdf_utils {

struct PdfError {
  enum class Kind {
    Nul,                 // the path holds a NUL byte at `position`
    MuPdf,               // MuPDF raised `code` with `message`
    InvalidPdfDocument,  // MuPDF opened the file, but not as a PDF
    Io,                  // a page's text was not valid UTF-8
  };

  Kind kind = Kind::MuPdf;
  std::size_t position = 0;  // Nul
  std::int32_t code = 0;     // MuPdf
  std::string message;       // MuPdf

  static PdfError nul(std::size_t position) { return {Kind::Nul, position, 0, {}}; }
  static PdfError mupdf(std::int32_t code, std::string message) { return {Kind::MuPdf, 0, code, std::move(message)}; }
  static PdfError invalid_pdf_document() { return {Kind::InvalidPdfDocument, 0, 0, {}}; }
  static PdfError io() { return {Kind::Io, 0, 0, {}}; }

  std::string to_string() const;
  bool operator==(const PdfError&) const = default;
};

struct Pdf {
  // (page text, page index), in page order; the first page has index 0.
  std::vector<std::pair<std::string, std::size_t>> pages;

  // Reads the whole document at `path` before returning: all pages or an
  // error, never some of the pages. Safe to call from many threads at once.
  static runtime::Result<Pdf, PdfError> new_(std::string_view path);
};

}  // namespace pdf_utils
