#include "pdf_utils/pdf.hpp"

#include <fcntl.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "utf8.hpp"

// MuPDF reports errors with setjmp/longjmp. Every function below that opens a
// fz_try keeps only plain pointers in its frame, so a longjmp never skips a
// C++ destructor; C++ objects are touched only outside the try block.

namespace pdf_utils {

std::string PdfError::to_string() const {
  switch (kind) {
    case Kind::Nul:
      return "nul byte found in provided data at position: " + std::to_string(position);
    case Kind::MuPdf:
      return "MuPDF error, code: " + std::to_string(code) + ", message: " + message;
    case Kind::InvalidPdfDocument:
      return "invalid pdf document";
    case Kind::Io:
      return "stream did not contain valid UTF-8";
    case Kind::NotRegularFile:
      return "not a regular file: " + message + " is a " + file_type;
  }
  return {};
}

namespace {

constexpr std::size_t kStoreLimit = 256u << 20;
constexpr std::size_t kPageBufferCapacity = 8192;

// The process-wide base context. Never freed: thread-local clones may be
// dropped at any point during process exit and still need it.
struct Base {
  std::mutex slots[FZ_LOCK_MAX];  // one per MuPDF lock slot
  std::mutex clone_mutex;         // guards the base context while cloning
  fz_context* ctx = nullptr;
};

void lock_slot(void* user, int slot) { static_cast<Base*>(user)->slots[slot].lock(); }
void unlock_slot(void* user, int slot) { static_cast<Base*>(user)->slots[slot].unlock(); }

void silence(fz_context* ctx) {
  fz_set_warning_callback(ctx, nullptr, nullptr);
  fz_set_error_callback(ctx, nullptr, nullptr);
}

fz_context* make_base_context(Base* base) {
  fz_locks_context locks{base, lock_slot, unlock_slot};
  fz_context* ctx = fz_new_context(nullptr, &locks, kStoreLimit);
  if (ctx == nullptr) return nullptr;
  silence(ctx);
  fz_try(ctx) { fz_register_document_handlers(ctx); }
  fz_catch(ctx) {
    fz_drop_context(ctx);
    return nullptr;
  }
  return ctx;
}

Base& base() {
  static Base* const instance = [] {
    auto* b = new Base;
    b->ctx = make_base_context(b);
    return b;
  }();
  return *instance;
}

struct ThreadContext {
  fz_context* ctx = nullptr;
  ~ThreadContext() {
    if (ctx != nullptr) fz_drop_context(ctx);
  }
};

// The calling thread's clone of the base context, made on first use.
fz_context* thread_context() {
  thread_local ThreadContext local;
  if (local.ctx == nullptr) {
    Base& b = base();
    if (b.ctx == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(b.clone_mutex);
    local.ctx = fz_clone_context(b.ctx);
    if (local.ctx != nullptr) silence(local.ctx);
  }
  return local.ctx;
}

struct Caught {
  int code = 0;
  const char* message = nullptr;  // valid until the next MuPDF error on this context
};

void catch_into(fz_context* ctx, Caught& caught) {
  caught.code = fz_caught(ctx);
  caught.message = fz_caught_message(ctx);
}

PdfError to_error(const Caught& caught) {
  return PdfError::mupdf(caught.code, detail::utf8_lossy(caught.message ? caught.message : ""));
}

// What kind of file a mode describes, for the refusal's text.
const char* file_type(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// The file at `path`, opened once for reading. Only a regular file is kept:
// a device can be read forever (MuPDF then never stops repairing), a FIFO
// blocks its reader until someone writes. Opening does not wait for a FIFO's
// writer, nor make a terminal the process's own.
struct OpenFile {
  FILE* file = nullptr;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (file != nullptr) std::fclose(file);
  }
};

PdfError open_failed(const std::string& path, int error) {
  // In the words MuPDF used when it opened the path itself.
  return PdfError::mupdf(FZ_ERROR_GENERIC, detail::utf8_lossy("cannot open " + path + ": " + std::strerror(error)));
}

runtime::Result<void, PdfError> open_regular_file(const std::string& path, OpenFile& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return runtime::err(open_failed(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return runtime::err(open_failed(path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return runtime::err(PdfError::not_regular_file(detail::utf8_lossy(path), file_type(st.st_mode)));
  }
  out.file = ::fdopen(fd, "rb");
  if (out.file == nullptr) {
    const int e = errno;
    ::close(fd);
    return runtime::err(open_failed(path, e));
  }
  return {};
}

// The document on the opened file; MuPDF picks its handler by the path's
// name, as when it opens a path, and falls back to PDF.
fz_document* open_document(fz_context* ctx, FILE* file, const char* path, Caught& caught) {
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  fz_var(stream);
  fz_var(doc);
  fz_try(ctx) {
    stream = fz_open_file_ptr_no_close(ctx, file);
    doc = fz_open_document_with_stream(ctx, path, stream);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    catch_into(ctx, caught);
    return nullptr;
  }
  return doc;
}

bool count_pages(fz_context* ctx, fz_document* doc, int& count, Caught& caught) {
  int n = 0;
  fz_var(n);
  fz_try(ctx) { n = fz_count_pages(ctx, doc); }
  fz_catch(ctx) {
    catch_into(ctx, caught);
    return false;
  }
  count = n;
  return true;
}

fz_page* load_page(fz_context* ctx, fz_document* doc, int number, Caught& caught) {
  fz_page* page = nullptr;
  fz_var(page);
  fz_try(ctx) { page = fz_load_page(ctx, doc, number); }
  fz_catch(ctx) {
    catch_into(ctx, caught);
    return nullptr;
  }
  return page;
}

// The page's structured text as plain text in a new buffer, or null.
fz_buffer* page_text_buffer(fz_context* ctx, fz_page* page, Caught& caught) {
  fz_stext_page* stext = nullptr;
  fz_buffer* buffer = nullptr;
  fz_output* out = nullptr;
  fz_var(stext);
  fz_var(buffer);
  fz_var(out);
  fz_try(ctx) {
    stext = fz_new_stext_page_from_page(ctx, page, nullptr);
    buffer = fz_new_buffer(ctx, kPageBufferCapacity);
    out = fz_new_output_with_buffer(ctx, buffer);
    fz_print_stext_page_as_text(ctx, out, stext);
    fz_close_output(ctx, out);
  }
  fz_always(ctx) {
    fz_drop_output(ctx, out);
    fz_drop_stext_page(ctx, stext);
  }
  fz_catch(ctx) {
    fz_drop_buffer(ctx, buffer);
    catch_into(ctx, caught);
    return nullptr;
  }
  return buffer;
}

// One page's text, or its error.
runtime::Result<std::string, PdfError> page_text(fz_context* ctx, fz_page* page) {
  Caught caught;
  fz_buffer* buffer = page_text_buffer(ctx, page, caught);
  if (buffer == nullptr) return runtime::err(to_error(caught));
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = detail::is_valid_utf8(bytes);
  std::string text = valid ? std::string(bytes) : std::string();
  fz_drop_buffer(ctx, buffer);
  if (!valid) return runtime::err(PdfError::io());
  return text;
}

}  // namespace

runtime::Result<Pdf, PdfError> Pdf::new_(std::string_view path) {
  fz_context* ctx = thread_context();
  if (ctx == nullptr) return runtime::err(PdfError::mupdf(FZ_ERROR_MEMORY, "cannot create MuPDF context"));

  if (const auto nul = path.find('\0'); nul != std::string_view::npos) return runtime::err(PdfError::nul(nul));
  const std::string c_path(path);

  // Declared before the document: the document reads from it until dropped.
  OpenFile file;
  if (auto opened = open_regular_file(c_path, file); !opened) return runtime::err(std::move(opened).error());

  Caught caught;
  fz_document* doc = open_document(ctx, file.file, c_path.c_str(), caught);
  if (doc == nullptr) return runtime::err(to_error(caught));

  if (pdf_document_from_fz_document(ctx, doc) == nullptr) {
    fz_drop_document(ctx, doc);
    return runtime::err(PdfError::invalid_pdf_document());
  }

  int count = 0;
  if (!count_pages(ctx, doc, count, caught)) {
    PdfError error = to_error(caught);
    fz_drop_document(ctx, doc);
    return runtime::err(std::move(error));
  }

  Pdf pdf;
  pdf.pages.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    fz_page* page = load_page(ctx, doc, i, caught);
    if (page == nullptr) {
      PdfError error = to_error(caught);
      fz_drop_document(ctx, doc);
      return runtime::err(std::move(error));
    }
    auto text = page_text(ctx, page);
    fz_drop_page(ctx, page);
    if (!text) {
      fz_drop_document(ctx, doc);
      return runtime::err(std::move(text).error());
    }
    pdf.pages.emplace_back(std::move(text).value(), static_cast<std::size_t>(i));
  }
  fz_drop_document(ctx, doc);
  return pdf;
}

}  // namespace pdf_utils
