#include "pdf_utils/pdf.hpp"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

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

fz_document* open_document(fz_context* ctx, const char* path, Caught& caught) {
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_try(ctx) { doc = fz_open_document(ctx, path); }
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

  Caught caught;
  fz_document* doc = open_document(ctx, c_path.c_str(), caught);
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
