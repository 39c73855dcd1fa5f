/*
 * Lets a model's build read its tensors through one interface that either reads a mapped
 * SafeTensors file or, with no file, only records what was asked for. Each get variant appends to
 * reads_ first, then returns a meta placeholder when recording, or otherwise goes through read().
 * read() checks presence, shape and float dtype, and records each failure in missing_ or wrong_
 * instead of stopping. A failed read returns a meta tensor of the requested shape, so the build
 * goes on and every problem is collected. After the build, finish() compares the reads with the
 * file's tensors and turns everything collected into one error; layout() sums element counts per
 * role.
 */
#include "files/weight_reader.hpp"

#include <ATen/ops/empty.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace transformers {

namespace {

// Buffers that checkpoints of these families may carry beside their weights
// and that no build reads: position index rows (BERT-like models), fairseq's
// placeholder and version tensors, M2M-100's sinusoidal table when saved.
constexpr std::string_view kKnownBuffers[] = {"position_ids", "_float_tensor", "version", "embed_positions.weights"};

// How many names an error lists of each kind before it counts the rest.
constexpr std::size_t kListedNames = 8;

// Matches a name that equals a buffer name or ends with "." plus it:
// "encoder.embed_positions.weights" matches, but "my_version" does not, because the character
// before "version" is not a dot.
bool known_buffer(std::string_view name) {
  for (std::string_view b : kKnownBuffers) {
    if (name == b) return true;
    if (name.size() > b.size() && name.ends_with(b) && name[name.size() - b.size() - 1] == '.') return true;
  }
  return false;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::string listed(const std::vector<std::string>& names) {
  std::string s;
  // Lists at most 8 names; for 11 names it lists the first 8 and adds " and 3 more".
  for (std::size_t i = 0; i < names.size() && i < kListedNames; ++i) s += (i ? ", " : "") + names[i];
  if (names.size() > kListedNames) s += " and " + std::to_string(names.size() - kListedNames) + " more";
  return s;
}

bool is_float(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16 || d == DType::F64; }

}  // namespace

// Product of the dimensions: an empty shape gives 1, and any zero dimension gives 0.
int64_t TensorRead::numel() const {
  int64_t n = 1;
  for (int64_t s : shape) n *= s;
  return n;
}

WeightReader::WeightReader() = default;

WeightReader::WeightReader(std::shared_ptr<const SafeTensors> file, at::Device device)
    : file_(std::move(file)), device_(device) {}

// A meta tensor allocates no memory. It is fp32 because every successful read returns fp32.
at::Tensor WeightReader::placeholder(const std::vector<int64_t>& shape) const {
  return at::empty(shape, at::TensorOptions().dtype(at::kFloat).device(at::kMeta));
}

at::Tensor WeightReader::read(const std::string& name, const std::vector<int64_t>& shape) {
  const TensorEntry* e = file_->header().find(name);
  if (!e) {
    missing_.push_back(name);
    return placeholder(shape);
  }
  // A name goes into used_ as soon as the file holds it, even if its shape or dtype is wrong, so
  // finish does not also report it as unread.
  used_.push_back(name);
  if (e->shape != shape) {
    wrong_.push_back("tensor " + name + " has shape " + shape_text(e->shape) + ", expected " + shape_text(shape));
    return placeholder(shape);
  }
  // Shape and dtype are checked here rather than left to get_float, so these wrong_ entries leave
  // out the file path, which finish puts once at the head of its message.
  if (!is_float(e->dtype)) {
    wrong_.push_back("tensor " + name + " is stored as " + std::string(dtype_name(e->dtype)) +
                     ", not as floating point");
    return placeholder(shape);
  }
  auto t = file_->get_float(name, shape);
  if (!t) {
    wrong_.push_back(t.error());
    return placeholder(shape);
  }
  // On the CPU the view of the mapping is returned as is; any other device gets a copy.
  return device_.is_cpu() ? std::move(*t) : t->to(device_);
}

at::Tensor WeightReader::get(const std::string& name, const std::vector<int64_t>& shape) {
  // The read is recorded before the recording check, so a recording run and a reading run of the
  // same build produce the same reads_.
  reads_.push_back({name, shape, TensorRole::Weight});
  if (recording()) return placeholder(shape);
  return read(name, shape);
}

at::Tensor WeightReader::get_buffer(const std::string& name, const std::vector<int64_t>& shape) {
  reads_.push_back({name, shape, TensorRole::Buffer});
  if (recording()) return placeholder(shape);
  return read(name, shape);
}

at::Tensor WeightReader::get_any(const std::vector<std::string>& names, const std::vector<int64_t>& shape) {
  if (recording()) {
    // A recording run cannot know which name a file would hold, so it records the first name.
    reads_.push_back({names.front(), shape, TensorRole::Weight});
    return placeholder(shape);
  }
  auto held = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return file_->contains(n); });
  // If the file holds none of the names, the first one is read, and read() reports it as missing.
  const std::string& name = held == names.end() ? names.front() : *held;
  reads_.push_back({name, shape, TensorRole::Weight});
  for (const auto& n : names) {
    // The other names become aliases, which finish skips if the file holds them unread.
    if (n != name) aliases_.push_back(n);
  }
  return read(name, shape);
}

at::Tensor WeightReader::get_table(const std::string& name, const std::vector<int64_t>& shape,
                                   const std::function<at::Tensor()>& compute) {
  reads_.push_back({name, shape, TensorRole::Table});
  if (recording()) return placeholder(shape);
  // A table the file lacks is computed and moved to device_; it is never reported as missing.
  if (file_->contains(name)) return read(name, shape);
  return compute().to(device_);
}

ModelLayout WeightReader::layout() const {
  ModelLayout l;
  l.tensors = reads_;
  // Sums numel per read entry, so a name read twice is counted twice.
  for (const auto& t : reads_) {
    switch (t.role) {
      case TensorRole::Weight: l.weights += t.numel(); break;
      case TensorRole::Table: l.tables += t.numel(); break;
      case TensorRole::Buffer: l.buffers += t.numel(); break;
    }
  }
  return l;
}

runtime::Result<void, std::string> WeightReader::finish(const std::vector<std::string>& unused) const {
  // A recording run has no file to compare against, so it always succeeds.
  if (recording()) return {};
  const std::set<std::string> used(used_.begin(), used_.end());
  const std::set<std::string> aliases(aliases_.begin(), aliases_.end());
  const std::set<std::string> carried(unused.begin(), unused.end());
  // Expected: what the build reads, a fixed table only where the file has it.
  std::set<std::string> expected;
  for (const auto& r : reads_) {
    // Counts distinct names; a table counts only when the file holds it, since otherwise it was
    // computed.
    if (r.role != TensorRole::Table || file_->contains(r.name)) expected.insert(r.name);
  }
  std::vector<std::string> unread;
  std::size_t got = 0;
  for (const auto& e : file_->header().tensors) {
    // An unread alias, known buffer or name in unused is left out of both the count and the unread
    // list. A tensor that was read always counts, even if it is also an alias.
    if (!used.count(e.name) && (aliases.count(e.name) || known_buffer(e.name) || carried.count(e.name))) continue;
    ++got;
    if (!used.count(e.name)) unread.push_back(e.name);
  }
  // Only missing, wrong and unread tensors decide failure; the count line below is added only to
  // the message of a build that has already failed.
  if (missing_.empty() && wrong_.empty() && unread.empty()) return {};
  std::vector<std::string> parts;
  if (expected.size() != got) {
    parts.push_back("wrong number of tensors; expected " + std::to_string(expected.size()) + ", got " +
                    std::to_string(got));
  }
  if (!missing_.empty()) parts.push_back("it has no tensor " + listed(missing_));
  // At most 8 wrong entries are quoted in full, and the rest are counted.
  for (std::size_t i = 0; i < wrong_.size() && i < kListedNames; ++i) parts.push_back(wrong_[i]);
  if (wrong_.size() > kListedNames) {
    parts.push_back("and " + std::to_string(wrong_.size() - kListedNames) + " more of another shape or type");
  }
  if (!unread.empty()) parts.push_back("the model reads no tensor " + listed(unread));
  std::string text = "the weights file " + file_->path() + " does not fit the model: ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
  return runtime::err(std::move(text));
}

}  // namespace transformers
