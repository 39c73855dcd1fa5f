/*
 * Builds a hub folder out of the reference model fixtures. Each fixture folder's top-level regular
 * files go into a repository folder under the root, as symlinks when they can be made and as
 * copies otherwise. One fixture folder fills four xlm-roberta repositories, and roberta-large gets
 * two files from BART. The first failure is returned, and files placed before it stay in place.
 */
#include <system_error>

#include "test_hub/hub.hpp"

namespace test_hub {

namespace fs = std::filesystem;

namespace {

// Links `from` at `to` (replacing what is there), or copies it.
runtime::Result<void, std::string> place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return runtime::err("cannot create " + to.parent_path().string() + ": " + ec.message());
  // Clears whatever is at `to` so the symlink can be made; an error here, such as nothing being
  // there, is ignored and `ec` is reused by the next call.
  fs::remove(to, ec);
  // An absolute target keeps the link valid whatever its folder is relative to the working
  // directory.
  fs::create_symlink(fs::absolute(from), to, ec);
  if (!ec) return {};
  // Reached only when linking failed; it copies over anything still at `to`.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return runtime::err("cannot place " + from.string() + " at " + to.string() + ": " + ec.message());
  return {};
}

runtime::Result<void, std::string> place_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return runtime::err("no fixture folder " + from.string());
  // Only regular files at the top level are placed; subfolders are skipped.
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) continue;
    if (auto r = place(entry.path(), to / entry.path().filename()); !r) return r;
  }
  // A folder that cannot be listed is reported only after the loop.
  if (ec) return runtime::err("cannot list " + from.string() + ": " + ec.message());
  return {};
}

}  // namespace

runtime::Result<void, std::string> lay_out_fixtures(const fs::path& fixtures, const fs::path& root,
                                                    const FixtureRepos& repos) {
  // Targets are relative to the root; NLLB goes under "datasets/", so nllb_repo must be
  // "account/repository" for route to accept its three names.
  const std::pair<const char*, std::string> folders[] = {
      {"nllb-200-tiny", "datasets/" + repos.nllb_repo},
      {"bart-large-cnn-tiny", "facebook/bart-large-cnn"},
      {"t5-base-tiny", "t5-base"},
      {"long-t5-tglobal-tiny", repos.longt5_repo},
      {"pegasus-cnn_dailymail-tiny", "google/pegasus-cnn_dailymail"},
      {"prophetnet-large-uncased-cnndm-tiny", "microsoft/prophetnet-large-uncased-cnndm"},
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "xlm-roberta-large-finetuned-conll03-english"},
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "xlm-roberta-large-finetuned-conll03-german"},
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "xlm-roberta-large-finetuned-conll02-dutch"},
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "xlm-roberta-large-finetuned-conll02-spanish"},
  };
  for (const auto& [folder, repo] : folders) {
    if (auto r = place_folder(fixtures / folder, root / repo); !r) return r;
  }
  // BART's byte-level vocabulary is RoBERTa's.
  for (const char* file : {"vocab.json", "merges.txt"}) {
    if (auto r = place(fixtures / "bart-large-cnn-tiny" / file, root / "roberta-large" / file); !r) return r;
  }
  return {};
}

}  // namespace test_hub
