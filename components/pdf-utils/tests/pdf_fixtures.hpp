#pragma once
// Test documents made at test time by real tools (mutool, Python's zipfile).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pdf_fixtures {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  fs::path path_;
};

// Runs `command` through /bin/sh; yields its exit status and standard output.
int run(const std::string& command, std::string* out = nullptr);
std::string shell_quote(std::string_view s);

// A page description for `mutool create`: a US-letter page whose text
// objects are `blocks`, one BT/ET each, far enough apart that MuPDF keeps
// them as separate blocks. Each block is a list of lines. Text is written
// in WinAnsi (Latin-1 bytes are accepted).
std::string text_page(const std::vector<std::vector<std::string>>& blocks);
// A page that draws only graphics (and the image `image_png`, when given).
std::string graphics_page(const fs::path& image_png = {});

// `mutool create` over the given page descriptions; throws on failure.
fs::path create_pdf(const fs::path& dir, std::string_view name, const std::vector<std::string>& pages);
// A PDF with an empty page tree.
fs::path zero_page_pdf(const fs::path& dir, std::string_view name);
// A copy of `pdf` whose page tree claims `extra` more pages than it has.
fs::path overcounted_pdf(const fs::path& pdf, const fs::path& out, int extra);
// A copy of `pdf` in which the letter "B" of font F1 on page `index` maps to
// the lone surrogate U+D800, which MuPDF writes out as invalid UTF-8.
fs::path lone_surrogate_pdf(const fs::path& pdf, const fs::path& out, int index);
// A copy of `pdf` whose first page carries a FreeText annotation showing
// `text` (drawn by its appearance stream, not by the page content).
fs::path annotated_pdf(const fs::path& pdf, const fs::path& out, std::string_view text);
// A PNG rendered by mutool.
fs::path png_image(const fs::path& dir, std::string_view name);
// A comic-book archive (CBZ) written by `mutool convert`.
fs::path cbz_archive(const fs::path& dir, std::string_view name);
// A one-chapter EPUB zipped with Python's zipfile.
fs::path epub_book(const fs::path& dir, std::string_view name);
// A PDF of `pages` pages, each `lines` lines of `columns` characters of
// varied words, small enough to fit the page.
fs::path text_heavy_pdf(const fs::path& dir, std::string_view name, int pages, int lines, int columns);

// What `mutool draw -F txt` prints for page `index` (from 0), without the
// form feed line it writes after every page.
std::string mutool_page_text(const fs::path& pdf, int index);
// Page count as mutool sees it.
int mutool_page_count(const fs::path& pdf);

}  // namespace pdf_fixtures
