// pytorch_model.bin → model.safetensors. The archive's data.pkl is read by a
// small pickle machine of its own that knows what torch.save writes for a
// state dict (libtorch's own unpickler turns an OrderedDict, which
// transformers' state dicts are, into None). Tensors are then copied out of
// their storage records one at a time, so a large model never sits in memory
// twice.
#include "transformers/convert.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>
#include <variant>

#include "files/scalar_type.hpp"
#include "transformers/safetensors.hpp"

namespace transformers {

namespace {

// Names under which a tied tensor is an alias of another one of its group.
bool is_alias(const std::string& name) {
  // True when `name` ends with `s`.
  auto ends = [&](const std::string& s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  // lm_head.weight matches only as a whole name; the others match as suffixes, so
  // "model.encoder.embed_tokens.weight" is an alias while "model.shared.weight" is not.
  return name == "lm_head.weight" || ends("embed_tokens.weight") || ends("encoder.word_embeddings.weight") ||
         ends("decoder.word_embeddings.weight");
}

// The name a group of tied tensors is written under.
const std::string& canonical(const std::vector<std::string>& names) {
  // Picks the least by (is alias, length, name): non-alias names win, then the shortest, then the
  // alphabetically first. From {"lm_head.weight", "model.shared.weight",
  // "model.encoder.embed_tokens.weight"} it keeps "model.shared.weight". `names` must not be
  // empty.
  return *std::min_element(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::make_tuple(is_alias(a), a.size(), a) < std::make_tuple(is_alias(b), b.size(), b);
  });
}

// ---- the pickle machine ----------------------------------------------------

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// The two lines of a GLOBAL opcode, such as "collections" and "OrderedDict".
struct Global {
  std::string module, name;
};
// `key` names the archive record "data/<key>"; `numel` is the storage's length in elements.
struct Storage {
  std::string key;
  DType dtype = DType::F32;
  int64_t numel = 0;
};
// A view into a storage; offset, size and stride are counted in elements, not bytes.
struct TensorRef {
  Storage storage;
  int64_t offset = 0;
  std::vector<int64_t> size, stride;
};
// Pushed by MARK and consumed by since_mark.
struct Mark {};
using Items = std::vector<ValuePtr>;
using Pairs = std::vector<std::pair<ValuePtr, ValuePtr>>;
struct Tuple {
  Items items;
};
struct List {
  Items items;
};
struct Dict {
  Pairs items;
};

// std::monostate stands for None.
struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, Tuple, List, Dict, Global, Storage, TensorRef, Mark> v;
};

// Values are shared, so a memo entry and the stack hold the same object: a dict that is memoized
// and then filled by SETITEMS is seen filled when recalled.
ValuePtr make(decltype(Value::v) v) { return std::make_shared<Value>(Value{std::move(v)}); }

// Derives from std::runtime_error, so the converter's catch of std::exception reports it.
struct PickleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only the class name is matched; the module is ignored. An unknown class gives nullopt, which
// persistent turns into an error naming it.
std::optional<DType> storage_dtype(const std::string& cls) {
  static const std::map<std::string, DType> kTypes = {
      {"FloatStorage", DType::F32},  {"HalfStorage", DType::F16}, {"BFloat16Storage", DType::BF16},
      {"DoubleStorage", DType::F64}, {"LongStorage", DType::I64}, {"IntStorage", DType::I32},
      {"ShortStorage", DType::I16},  {"CharStorage", DType::I8},  {"ByteStorage", DType::U8},
      {"BoolStorage", DType::Bool}};
  auto it = kTypes.find(cls);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

const Items& tuple_items(const ValuePtr& v, const char* what) {
  if (auto* t = std::get_if<Tuple>(&v->v)) return t->items;
  throw PickleError(std::string(what) + " is not a tuple");
}

// A bool counts as 0 or 1.
int64_t int_of(const ValuePtr& v, const char* what) {
  if (auto* i = std::get_if<int64_t>(&v->v)) return *i;
  if (auto* b = std::get_if<bool>(&v->v)) return *b;
  throw PickleError(std::string(what) + " is not an integer");
}

// Sizes and strides arrive as tuples of integers.
std::vector<int64_t> ints_of(const ValuePtr& v, const char* what) {
  std::vector<int64_t> out;
  for (const auto& x : tuple_items(v, what)) out.push_back(int_of(x, what));
  return out;
}

// A stack machine over the pickle's bytes that builds Values, with a memo of shared values. It
// holds a reference to the data, which must outlive it.
class Unpickler {
 public:
  explicit Unpickler(const std::string& data) : d_(data) {}

  // Reads opcodes until STOP and returns what is then on top; an opcode outside this set throws
  // with its hex value.
  ValuePtr run() {
    for (;;) {
      const unsigned char op = byte();
      switch (op) {
        // The protocol version byte is skipped.
        case 0x80: byte(); break;  // PROTO
        case '.': return pop();    // STOP
        case 'c': {                // GLOBAL
          std::string module = line(), name = line();
          push(make(Global{module, name}));
          break;
        }
        // BINPUT and LONG_BINPUT store the top without popping it.
        case 'q': memo(byte()); break;   // BINPUT
        case 'r': memo(u32()); break;    // LONG_BINPUT
        case 'h': push(recall(byte())); break;  // BINGET
        case 'j': push(recall(u32())); break;   // LONG_BINGET
        case '0': pop(); break;                 // POP
        case '(': push(make(Mark{})); break;    // MARK
        case ')': push(make(Tuple{})); break;   // EMPTY_TUPLE
        case '}': push(make(Dict{})); break;    // EMPTY_DICT
        case ']': push(make(List{})); break;    // EMPTY_LIST
        case 'N': push(make(std::monostate{})); break;
        case 0x88: push(make(true)); break;
        case 0x89: push(make(false)); break;
        // The one-byte form is unsigned (0 to 255) and the four-byte form signed.
        case 'K': push(make(static_cast<int64_t>(byte()))); break;  // BININT1
        case 'M': push(make(static_cast<int64_t>(u16()))); break;   // BININT2
        case 'J': push(make(static_cast<int64_t>(static_cast<int32_t>(u32())))); break;  // BININT
        // n bytes of little-endian two's complement. With n = 2, bytes ff 7f give 32767; bytes 00
        // 80 give 0x8000, whose top bit is set, so 65536 is taken off to give -32768. For n = 8
        // the shift alone yields the sign; n = 0 gives 0.
        case 0x8a: {  // LONG1
          std::size_t n = byte();
          std::string b = bytes(n);
          int64_t v = 0;
          if (n > 8) throw PickleError("an integer too large");
          for (std::size_t i = 0; i < n; ++i) v |= static_cast<int64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
          if (n > 0 && n < 8 && (static_cast<unsigned char>(b[n - 1]) & 0x80)) v -= int64_t{1} << (8 * n);
          push(make(v));
          break;
        }
        // The bytes are assembled most significant first, then copied bit for bit into the double.
        case 'G': {  // BINFLOAT, big-endian
          std::string b = bytes(8);
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
          double v;
          std::memcpy(&v, &bits, 8);
          push(make(v));
          break;
        }
        // Text and byte strings alike become std::string.
        case 'X': push(make(bytes(u32()))); break;     // BINUNICODE
        case 0x8c: push(make(bytes(byte()))); break;   // SHORT_BINUNICODE
        case 'U': push(make(bytes(byte()))); break;    // SHORT_BINSTRING
        case 'T': push(make(bytes(u32()))); break;     // BINSTRING
        case 't': push(make(Tuple{since_mark()})); break;  // TUPLE
        // TUPLE1; the three forms below pop in reverse so the tuple keeps push order.
        case 0x85: {
          auto a = pop();
          push(make(Tuple{{a}}));
          break;
        }
        case 0x86: {
          auto b = pop(), a = pop();
          push(make(Tuple{{a, b}}));
          break;
        }
        case 0x87: {
          auto c = pop(), b = pop(), a = pop();
          push(make(Tuple{{a, b, c}}));
          break;
        }
        // Appends to the list just below the popped value, which stays on the stack.
        case 'a': {  // APPEND
          auto v = pop();
          list_of(top()).push_back(v);
          break;
        }
        case 'e': {  // APPENDS
          auto items = since_mark();
          auto& l = list_of(top());
          l.insert(l.end(), items.begin(), items.end());
          break;
        }
        // Key and value were pushed in that order, so the value is popped first. Pairs keep file
        // order and duplicate keys are kept.
        case 's': {  // SETITEM
          auto v = pop(), k = pop();
          dict_of(top()).emplace_back(k, v);
          break;
        }
        case 'u': {  // SETITEMS
          auto items = since_mark();
          if (items.size() % 2) throw PickleError("SETITEMS with an odd number of items");
          auto& d = dict_of(top());
          for (std::size_t i = 0; i < items.size(); i += 2) d.emplace_back(items[i], items[i + 1]);
          break;
        }
        case 'b': pop(); break;  // BUILD: attributes of the dict (no tensors), dropped
        // BINPERSID: the persistent id tuple becomes a Storage.
        case 'Q': push(persistent(pop())); break;  // BINPERSID
        // The callable lies below its argument tuple.
        case 'R': {                                // REDUCE
          auto args = pop(), fn = pop();
          push(reduce(fn, args));
          break;
        }
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", op);
          throw PickleError(std::string("unsupported pickle opcode ") + hex);
        }
      }
    }
  }

 private:
  // Every read is bounds-checked; running past the end throws.
  unsigned char byte() {
    if (pos_ >= d_.size()) throw PickleError("the pickle ends early");
    return static_cast<unsigned char>(d_[pos_++]);
  }
  uint32_t u16() { return byte() | (uint32_t{byte()} << 8); }
  // Little-endian; the loop fixes the order in which bytes are read.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
  }
  // Written as n > size - pos so a huge n cannot overflow pos + n; pos never passes size.
  std::string bytes(std::size_t n) {
    if (n > d_.size() - pos_) throw PickleError("the pickle ends early");
    std::string s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // The text up to the newline; the newline is consumed.
  std::string line() {
    auto nl = d_.find('\n', pos_);
    if (nl == std::string::npos) throw PickleError("the pickle ends early");
    std::string s = d_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return s;
  }
  void push(ValuePtr v) { stack_.push_back(std::move(v)); }
  ValuePtr pop() {
    if (stack_.empty()) throw PickleError("the pickle's stack underflows");
    auto v = stack_.back();
    stack_.pop_back();
    return v;
  }
  ValuePtr& top() {
    if (stack_.empty()) throw PickleError("the pickle's stack underflows");
    return stack_.back();
  }
  void memo(uint32_t i) { memo_[i] = top(); }
  ValuePtr recall(uint32_t i) {
    auto it = memo_.find(i);
    if (it == memo_.end()) throw PickleError("the pickle refers to an unknown memo entry");
    return it->second;
  }
  // Pops back to the nearest Mark, drops the mark and returns the values in push order. Without a
  // mark it runs into the underflow error.
  Items since_mark() {
    Items items;
    for (;;) {
      auto v = pop();
      if (std::holds_alternative<Mark>(v->v)) break;
      items.push_back(std::move(v));
    }
    std::reverse(items.begin(), items.end());
    return items;
  }
  Items& list_of(ValuePtr& v) {
    if (auto* l = std::get_if<List>(&v->v)) return l->items;
    throw PickleError("APPEND to something that is not a list");
  }
  Pairs& dict_of(ValuePtr& v) {
    if (auto* d = std::get_if<Dict>(&v->v)) return d->items;
    throw PickleError("SETITEM on something that is not a dict");
  }

  // Element 0 must be "storage", element 1 the storage class, element 2 the record key and element
  // 4 the element count; element 3 is not read.
  ValuePtr persistent(const ValuePtr& id) {
    const Items& t = tuple_items(id, "a persistent id");
    auto* kind = t.empty() ? nullptr : std::get_if<std::string>(&t[0]->v);
    if (!kind || *kind != "storage" || t.size() < 5) throw PickleError("a persistent id that is not a storage");
    auto* cls = std::get_if<Global>(&t[1]->v);
    auto* key = std::get_if<std::string>(&t[2]->v);
    if (!cls || !key) throw PickleError("a malformed storage reference");
    auto dtype = storage_dtype(cls->name);
    if (!dtype) throw PickleError("unsupported storage type " + cls->module + "." + cls->name);
    return make(Storage{*key, *dtype, int_of(t[4], "a storage size")});
  }

  // OrderedDict's arguments are ignored and it becomes an empty Dict for later SETITEMS to fill.
  // For the tensor rebuilders only the first four arguments (storage, offset, size, stride) are
  // used; a parameter is unwrapped to its tensor.
  ValuePtr reduce(const ValuePtr& fn, const ValuePtr& args) {
    auto* g = std::get_if<Global>(&fn->v);
    if (!g) throw PickleError("REDUCE of something that is not a global");
    const std::string f = g->module + "." + g->name;
    const Items& a = tuple_items(args, "REDUCE's arguments");
    if (f == "collections.OrderedDict") return make(Dict{});
    if (f == "torch._utils._rebuild_tensor_v2" || f == "torch._utils._rebuild_tensor") {
      if (a.size() < 4) throw PickleError("a tensor with too few arguments");
      auto* s = std::get_if<Storage>(&a[0]->v);
      if (!s) throw PickleError("a tensor without storage");
      TensorRef t{*s, int_of(a[1], "a storage offset"), ints_of(a[2], "a tensor size"), ints_of(a[3], "a tensor stride")};
      return make(t);
    }
    if (f == "torch._utils._rebuild_parameter") {
      if (a.empty() || !std::holds_alternative<TensorRef>(a[0]->v)) throw PickleError("a parameter without tensor");
      return a[0];
    }
    throw PickleError("unsupported object " + f);
  }

  const std::string& d_;
  std::size_t pos_ = 0;
  std::vector<ValuePtr> stack_;
  std::map<uint32_t, ValuePtr> memo_;
};

}  // namespace

// Reads the pickle and collects tensor views, merges views that share storage, writes the
// safetensors header, then copies each tensor's data. The reader stays open across both steps
// because the data is read only after the header is written.
runtime::Result<ConversionReport, std::string> convert_pytorch_to_safetensors(const std::string& bin_path,
                                                                              const std::string& out_path) {
  std::unique_ptr<caffe2::serialize::PyTorchStreamReader> reader;
  std::vector<std::pair<std::string, TensorRef>> tensors;
  try {
    reader = std::make_unique<caffe2::serialize::PyTorchStreamReader>(bin_path);
    auto [data, size] = reader->getRecord("data.pkl");
    // The pickle is copied out of its record before parsing.
    std::string pkl(static_cast<const char*>(data.get()), size);
    ValuePtr root = Unpickler(pkl).run();
    auto* dict = std::get_if<Dict>(&root->v);
    if (!dict) return runtime::err(bin_path + " does not hold a state dict");
    for (const auto& [k, v] : dict->items) {
      auto* name = std::get_if<std::string>(&k->v);
      if (!name) return runtime::err(bin_path + ": a state dict key is not a string");
      // Values that are not tensors are skipped without error.
      if (auto* t = std::get_if<TensorRef>(&v->v)) tensors.emplace_back(*name, *t);
    }
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Only the first line of the message is kept.
    if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    return runtime::err("cannot read " + bin_path + " as a torch.save archive: " + what);
  }
  if (tensors.empty()) return runtime::err(bin_path + " holds no tensors");

  // Tensors that are the same view of the same storage are one tied tensor.
  using Key = std::tuple<std::string, int64_t, std::vector<int64_t>, std::vector<int64_t>>;
  // Key is (storage key, offset, size, stride). Two names with the same key are one tied tensor:
  // shared.weight and lm_head.weight as views of storage "0" at offset 0 with equal size and
  // stride form one group. Different views of one storage remain separate tensors.
  std::map<Key, std::vector<std::string>> groups;
  std::map<std::string, TensorRef> by_name;
  for (const auto& [name, t] : tensors) {
    groups[Key{t.storage.key, t.offset, t.size, t.stride}].push_back(name);
    by_name[name] = t;
  }
  ConversionReport report;
  std::vector<std::pair<std::string, TensorRef>> out;
  for (const auto& [key, names] : groups) {
    const std::string& keep = canonical(names);
    for (const auto& n : names) {
      if (n != keep) report.dropped.push_back(n);
    }
    out.emplace_back(keep, by_name[keep]);
  }
  // Sorting by name fixes both the header order and the order of the data, which must match the
  // offsets computed below.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(report.dropped.begin(), report.dropped.end());

  // Each entry gives dtype, shape and [begin, end) byte offsets within the data area. An F32
  // tensor of shape [2, 3] takes 24 bytes: offsets [0, 24], and the next one starts at 24.
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  uint64_t offset = 0;
  for (const auto& [name, t] : out) {
    uint64_t n = dtype_size(t.storage.dtype);
    // A zero size gives 0 bytes and equal begin and end offsets.
    for (int64_t s : t.size) {
      if (s < 0) return runtime::err(bin_path + ": tensor " + name + " has a negative size");
      n *= static_cast<uint64_t>(s);
    }
    header[name] = {{"dtype", std::string(dtype_name(t.storage.dtype))},
                    {"shape", t.size},
                    {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  // Spaces pad the header so 8 plus its length is a multiple of 8; the data then starts 8-aligned.
  // A 101-byte header gets 3 spaces, 104 bytes, and data starts at 112.
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';

  // Written under a temporary name and renamed at the end, so out_path appears only when complete;
  // every failure closes and removes the temporary file.
  const std::string tmp = out_path + ".partial";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return runtime::err("cannot write " + tmp);
  auto fail = [&](const std::string& e) {
    std::fclose(f);
    std::remove(tmp.c_str());
    return runtime::err(e);
  };
  unsigned char len[8];
  // The header length as eight little-endian bytes.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  if (std::fwrite(len, 1, 8, f) != 8 || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    return fail("cannot write " + tmp);
  }
  try {
    // Each tensor reads its own storage record, so only one storage is in memory at a time.
    for (const auto& [name, t] : out) {
      auto [data, size] = reader->getRecord("data/" + t.storage.key);
      const std::size_t esize = dtype_size(t.storage.dtype);
      // The record must be exactly numel times the element size bytes.
      if (size != static_cast<std::size_t>(t.storage.numel) * esize) {
        return fail(bin_path + ": the storage of tensor " + name + " has " + std::to_string(size) + " bytes, not " +
                    std::to_string(t.storage.numel * static_cast<int64_t>(esize)));
      }
      // The view must lie inside its storage.
      int64_t last = t.offset;
      // A view with any zero dimension writes nothing, matching its zero-byte offsets, but is
      // still bounds-checked first.
      bool empty = false;
      for (std::size_t i = 0; i < t.size.size(); ++i) {
        if (t.size[i] == 0) empty = true;
        if (i < t.stride.size() && t.size[i] > 0) last += (t.size[i] - 1) * t.stride[i];
      }
      // `last` is the largest element index the view touches: size [2, 3], stride [3, 1], offset 0
      // gives 0 + 1×3 + 2×1 = 5, so the storage needs at least 6 elements. Size and stride ranks
      // must also agree.
      if (t.stride.size() != t.size.size() || t.offset < 0 || (!empty && last >= t.storage.numel)) {
        return fail(bin_path + ": tensor " + name + " lies outside its storage");
      }
      if (empty) continue;
      // from_blob wraps the record's bytes without copying; as_strided then contiguous yields the
      // packed row-major copy that the file stores.
      at::Tensor whole = at::from_blob(data.get(), {t.storage.numel},
                                       at::TensorOptions().dtype(detail::scalar_type(t.storage.dtype)));
      at::Tensor view = whole.as_strided(t.size, t.stride, t.offset).contiguous();
      const std::size_t bytes = static_cast<std::size_t>(view.numel()) * esize;
      if (std::fwrite(view.data_ptr(), 1, bytes, f) != bytes) return fail("cannot write " + tmp);
    }
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    return fail("cannot read " + bin_path + ": " + what);
  }
  // A failing fclose also fails the conversion, and the temporary file is removed.
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return runtime::err("cannot write " + out_path);
  }
  // The report counts the tensors written; `dropped` lists the aliases left out, in sorted order.
  report.tensors = out.size();
  return report;
}

}  // namespace transformers
