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
    NotRegularFile,      // the path names a directory, a device, a FIFO, ...
  };

  Kind kind = Kind::MuPdf;
  std::size_t position = 0;  // Nul
  std::int32_t code = 0;     // MuPdf
  std::string message;       // MuPdf; NotRegularFile: the path
  std::string file_type;     // NotRegularFile: "directory", "character device", ...

  static PdfError nul(std::size_t position) { return {Kind::Nul, position, 0, {}, {}}; }
  static PdfError mupdf(std::int32_t code, std::string message) {
    return {Kind::MuPdf, 0, code, std::move(message), {}};
  }
  static PdfError invalid_pdf_document() { return {Kind::InvalidPdfDocument, 0, 0, {}, {}}; }
  static PdfError io() { return {Kind::Io, 0, 0, {}, {}}; }
  static PdfError not_regular_file(std::string path, std::string file_type) {
    return {Kind::NotRegularFile, 0, 0, std::move(path), std::move(file_type)};
  }

  std::string to_string() const;
  bool operator==(const PdfError&) const = default;
};

struct Pdf {
  // (page text, page index), in page order; the first page has index 0.
  std::vector<std::pair<std::string, std::size_t>> pages;

  // Reads the whole document at `path` before returning: all pages or an
  // error, never some of the pages. The path is opened once, without waiting
  // for a FIFO's writer; anything but a regular file is refused at once, and
  // MuPDF reads from that one descriptor. Safe to call from many threads at
  // once.
  static runtime::Result<Pdf, PdfError> new_(std::string_view path);
};

}  // namespace pdf_utils
