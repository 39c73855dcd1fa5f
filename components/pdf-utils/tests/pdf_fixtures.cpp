/*
 * Builds input files for the tests and benchmarks by writing page descriptions or mutool scripts
 * into a directory and running mutool through the shell. It also reads mutool's own text
 * extraction and page counts back for comparison. run is the one process runner: must_run wraps
 * it, captures stderr with stdout and throws when the exit code is not 0. Paths and text passed to
 * the shell go through shell_quote. TempDir gives a fresh folder, removed with its contents on
 * destruction. Helpers write their scripts and page files next to their output, so that folder
 * must exist.
 */
#include "pdf_fixtures.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pdf_fixtures {

namespace {

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream's state covers both a failed open and a failed write, so a fixture is never left
  // short without notice.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void must_run(const std::string& command) {
  std::string out;
  if (const int rc = run(command + " 2>&1", &out); rc != 0)
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" + out);
}

// A PDF literal string.
std::string pdf_string(std::string_view s) {
  std::string out = "(";
  for (char c : s) {
    // Escapes parentheses and backslashes so a stray parenthesis cannot end the literal early: a(b
    // becomes (a\(b).
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// The mutool path is quoted here once, and every command begins with it.
std::string mutool() { return shell_quote(LH_MUTOOL); }

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("lh-pdf-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so the loop draws a new random
    // suffix until it makes a new folder.
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

int run(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 65536> buf;
  std::size_t n;
  // Reads to end of file before pclose, so the child never stalls on a full pipe. Output is
  // dropped when `out` is null.
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
    if (out != nullptr) out->append(buf.data(), n);
  const int status = pclose(pipe);
  // Gives the exit code, or -1 when popen failed or the child did not exit normally, for example
  // when a signal killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string text_page(const std::vector<std::vector<std::string>>& blocks) {
  std::string page = "%%MediaBox 0 0 612 792\n%%Font F1 Helvetica\n";
  int y = 740;
  for (const auto& block : blocks) {
    // Each block starts at `y` with 12-point text and 14-point leading; T* moves down one line
    // after each string.
    page += "BT /F1 12 Tf 14 TL 72 " + std::to_string(y) + " Td\n";
    for (const auto& line : block) page += pdf_string(line) + " Tj T*\n";
    page += "ET\n";
    // The next block starts below this block's lines plus a 200-point gap: a 3-line block at 740
    // puts the next one at 740 - 42 - 200 = 498.
    y -= 14 * static_cast<int>(block.size()) + 200;
  }
  return page;
}

std::string graphics_page(const fs::path& image_png) {
  std::string page = "%%MediaBox 0 0 612 792\n";
  // An empty path leaves out the image; otherwise the image is drawn 300 points square with its
  // corner at (100, 300).
  if (!image_png.empty()) page += "%%Image Im1 " + image_png.string() + "\nq 300 0 0 300 100 300 cm /Im1 Do Q\n";
  page += "0 0 1 rg 100 100 200 150 re f\n";
  return page;
}

fs::path create_pdf(const fs::path& dir, std::string_view name, const std::vector<std::string>& pages) {
  const fs::path out = dir / std::string(name);
  std::string command = mutool() + " create -o " + shell_quote(out.string());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Page files are named after the output, so several PDFs can share one directory.
    const fs::path page = dir / (std::string(name) + ".page" + std::to_string(i) + ".txt");
    write_file(page, pages[i]);
    command += " " + shell_quote(page.string());
  }
  must_run(command);
  return out;
}

fs::path zero_page_pdf(const fs::path& dir, std::string_view name) {
  const fs::path out = dir / std::string(name);
  const fs::path script = dir / "zero.js";
  write_file(script, "var doc = new PDFDocument();\ndoc.save(scriptArgs[0]);\n");
  must_run(mutool() + " run " + shell_quote(script.string()) + " " + shell_quote(out.string()));
  return out;
}

// Raises the page tree's Count by `extra` over the pages that really exist.
fs::path overcounted_pdf(const fs::path& pdf, const fs::path& out, int extra) {
  const fs::path script = out.parent_path() / "overcount.js";
  write_file(script,
             "var doc = new PDFDocument(scriptArgs[0]);\n"
             "var pages = doc.getTrailer().Root.Pages;\n"
             "pages.Count = pages.Count + " + std::to_string(extra) + ";\n"
             "doc.save(scriptArgs[1]);\n");
  must_run(mutool() + " run " + shell_quote(script.string()) + " " + shell_quote(pdf.string()) + " " +
           shell_quote(out.string()));
  return out;
}

fs::path lone_surrogate_pdf(const fs::path& pdf, const fs::path& out, int index) {
  const fs::path script = out.parent_path() / "surrogate.js";
  // Replaces the ToUnicode map of font F1 on that page with one that maps code <42> to D800, a
  // lone surrogate, so text drawn with that code cannot come out as valid UTF-8.
  write_file(script,
             "var doc = new PDFDocument(scriptArgs[0]);\n"
             "var font = doc.findPage(" + std::to_string(index) + ").Resources.Font.F1;\n"
             "font.ToUnicode = doc.addStream('/CIDInit /ProcSet findresource begin 12 dict begin begincmap\\n' +\n"
             "  '/CMapName /Surrogate def 1 begincodespacerange <00> <FF> endcodespacerange\\n' +\n"
             "  '1 beginbfchar <42> <D800> endbfchar\\n' +\n"
             "  'endcmap CMapName currentdict /CMap defineresource pop end end\\n', {});\n"
             "doc.save(scriptArgs[1]);\n");
  must_run(mutool() + " run " + shell_quote(script.string()) + " " + shell_quote(pdf.string()) + " " +
           shell_quote(out.string()));
  return out;
}

fs::path annotated_pdf(const fs::path& pdf, const fs::path& out, std::string_view text) {
  // The script is named after the output file, so annotated copies made in one directory keep
  // separate scripts.
  const fs::path script = out.parent_path() / (out.filename().string() + ".js");
  write_file(script,
             "var doc = new PDFDocument(scriptArgs[0]);\n"
             "var annot = doc.loadPage(0).createAnnotation('FreeText');\n"
             "annot.setRect([20, 100, 200, 140]);\n"
             "annot.setContents(scriptArgs[2]);\n"
             "annot.update();\n"
             "doc.save(scriptArgs[1]);\n");
  // The annotation text goes in as scriptArgs[2], not into the script's source, so it needs no
  // JavaScript escaping.
  must_run(mutool() + " run " + shell_quote(script.string()) + " " + shell_quote(pdf.string()) + " " +
           shell_quote(out.string()) + " " + shell_quote(text));
  return out;
}

fs::path png_image(const fs::path& dir, std::string_view name) {
  const fs::path source = create_pdf(dir, std::string(name) + ".source.pdf", {graphics_page()});
  const fs::path out = dir / std::string(name);
  // Renders page 1 of the source at 18 dpi.
  must_run(mutool() + " draw -r 18 -o " + shell_quote(out.string()) + " " + shell_quote(source.string()) + " 1");
  return out;
}

fs::path cbz_archive(const fs::path& dir, std::string_view name) {
  const fs::path source = create_pdf(dir, std::string(name) + ".source.pdf", {graphics_page(), graphics_page()});
  const fs::path out = dir / std::string(name);
  must_run(mutool() + " convert -O resolution=18 -o " + shell_quote(out.string()) + " " +
           shell_quote(source.string()));
  return out;
}

fs::path epub_book(const fs::path& dir, std::string_view name) {
  const fs::path root = dir / (std::string(name) + ".d");
  fs::create_directories(root / "META-INF");
  // The mimetype entry is listed first in the zip command because EPUB requires it to be the
  // archive's first entry.
  write_file(root / "mimetype", "application/epub+zip");
  write_file(root / "META-INF" / "container.xml",
             "<?xml version=\"1.0\"?>\n"
             "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
             "<rootfiles><rootfile full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/>"
             "</rootfiles></container>\n");
  write_file(root / "content.opf",
             "<?xml version=\"1.0\"?>\n"
             "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"id\">\n"
             "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Test</dc:title>"
             "<dc:identifier id=\"id\">test-book</dc:identifier><dc:language>en</dc:language></metadata>\n"
             "<manifest><item id=\"c1\" href=\"chapter.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>\n"
             "<spine><itemref idref=\"c1\"/></spine></package>\n");
  write_file(root / "chapter.xhtml",
             "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>One</title></head>"
             "<body><p>A chapter of an electronic book.</p></body></html>\n");
  const fs::path out = dir / std::string(name);
  // Zipping from inside `root` keeps the entry names relative.
  must_run("cd " + shell_quote(root.string()) + " && /usr/bin/python3 -m zipfile -c " + shell_quote(out.string()) +
           " mimetype META-INF content.opf chapter.xhtml");
  return out;
}

fs::path text_heavy_pdf(const fs::path& dir, std::string_view name, int pages, int lines, int columns) {
  static const char* const words[] = {"lexicon", "haven",   "extract", "page",  "quartz", "river", "amber",
                                      "glyph",   "bracket", "meadow",  "cipher", "north", "violet", "ember",
                                      "tundra",  "saffron", "harbor",  "zenith", "orbit", "lantern"};
  // A fixed seed gives the same words on every run.
  std::mt19937 rng(12345);
  // Font size and leading chosen so `lines` lines of `columns` characters fit
  // inside the media box.
  const double leading = 700.0 / lines;
  // With 60 lines of 95 columns, leading is 700 / 60 ≈ 11.67 and size is min(10.5, 10.53) = 10.5.
  const double size = std::min(leading * 0.9, 1000.0 / columns);
  std::vector<std::string> descriptions;
  for (int p = 0; p < pages; ++p) {
    // One text object per line, as typesetting programs write them.
    std::string page = "%%MediaBox 0 0 612 792\n%%Font F1 Helvetica\n";
    for (int l = 0; l < lines; ++l) {
      // The page and line prefix makes every line distinct. Random words pad the line, and resize
      // then cuts it to exactly `columns` characters, possibly inside a word.
      std::string line = "p" + std::to_string(p) + "l" + std::to_string(l);
      while (static_cast<int>(line.size()) < columns) {
        line += ' ';
        line += words[rng() % (sizeof words / sizeof *words)];
      }
      line.resize(static_cast<std::size_t>(columns));
      page += "BT /F1 " + std::to_string(size) + " Tf 40 " + std::to_string(750 - l * leading) + " Td " +
              pdf_string(line) + " Tj ET\n";
    }
    descriptions.push_back(std::move(page));
  }
  const fs::path pagedir = dir / (std::string(name) + ".pages");
  fs::create_directories(pagedir);
  // The PDF is written inside the pages subdirectory too, as dir/name.pages/name.
  return create_pdf(pagedir, name, descriptions);
}

std::string mutool_page_text(const fs::path& pdf, int index) {
  std::string out;
  // mutool numbers pages from 1, so the 0-based index is shifted by one.
  const int rc = run(mutool() + " draw -q -F txt -o - " + shell_quote(pdf.string()) + " " + std::to_string(index + 1) +
                         " 2>/dev/null",
                     &out);
  if (rc != 0) throw std::runtime_error("mutool draw failed on page " + std::to_string(index + 1));
  const std::string_view end = "\f\n";
  // Drops one trailing "\f\n" page separator if present.
  if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0)
    out.resize(out.size() - end.size());
  return out;
}

int mutool_page_count(const fs::path& pdf) {
  std::string out;
  // The exit code is ignored; a failure leaves no "<page " tags, so the count comes out 0.
  run(mutool() + " pages " + shell_quote(pdf.string()) + " 2>/dev/null", &out);
  int count = 0;
  for (std::size_t pos = 0; (pos = out.find("<page ", pos)) != std::string::npos; ++pos) ++count;
  return count;
}

}  // namespace pdf_fixtures
