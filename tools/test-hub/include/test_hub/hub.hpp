#pragma once
// A small model hub on the loopback: serves a folder laid out the way the hub
// lays out its repositories, with the headers the download cache reads, for
// the services' tests, the screens' end-to-end tests and a user's own mirror.
//
// Folder layout and addresses:
//   <root>/<account>/<repo>/<file>           /<account>/<repo>/resolve/main/<file>
//   <root>/<repo>/<file>                     /<repo>/resolve/main/<file>
//   <root>/datasets/<account>/<repo>/<file>  /datasets/<account>/<repo>/resolve/main/<file>
// and "/raw/main/" in place of "/resolve/main/" for any of them.
//
// As on the hub, large files (weights, SentencePiece models, anything of
// 10 MiB or more) are kept in large-file storage: "resolve" answers them with
// a redirect (302, X-Linked-Etag, X-Linked-Size) to /cdn/<path>, whose answer
// carries the content's SHA-256 as its ETag, and "raw" gives their pointer
// file. Other files are answered directly, their ETag being the git blob id.
// Every answer to a repository address has X-Repo-Commit. GET and HEAD only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace test_hub {

struct HubOptions {
  std::filesystem::path root;
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 literal, e.g. "::1"
  int port = 0;                    // 0: a free port
  // Paces every answer's body to this many bytes a second on each connection (a slow
  // download, for the screens' busy state); 0: as fast as the connection goes.
  std::uint64_t bytes_per_second = 0;
};

// One request as the hub saw it.
struct RequestRecord {
  std::string method;
  std::string target;  // as sent, query included
  int status = 0;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

class Hub {
 public:
  // Listens and serves on threads of its own until stopped or destroyed.
  static runtime::Result<std::unique_ptr<Hub>, std::string> start(HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (brackets around an IPv6 host).
  std::string url() const;

  // Closes the listener and every open connection; afterwards the port
  // refuses connections. Idempotent.
  void stop();

  std::vector<RequestRecord> requests() const;
  void clear_requests();

  struct Impl;

 private:
  explicit Hub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The repositories that the services ask for, filled with the tiny reference
// models of components/transformers/tests/fixtures (each file linked, or
// copied where links cannot be made):
//   datasets/<nllb_repo>                 nllb-200-tiny
//   facebook/bart-large-cnn              bart-large-cnn-tiny
//   roberta-large                        vocab.json and merges.txt of bart-large-cnn-tiny
//   t5-base                              t5-base-tiny
//   <longt5_repo>                        long-t5-tglobal-tiny
//   google/pegasus-cnn_dailymail         pegasus-cnn_dailymail-tiny
//   microsoft/prophetnet-large-uncased-cnndm   prophetnet-large-uncased-cnndm-tiny
//   xlm-roberta-large-finetuned-conll03-english, -conll03-german,
//   -conll02-dutch, -conll02-spanish     xlm-roberta-large-finetuned-conll03-english-tiny
struct FixtureRepos {
  std::string nllb_repo;    // "account/repository"
  std::string longt5_repo;  // "account/repository"
};
runtime::Result<void, std::string> lay_out_fixtures(const std::filesystem::path& fixtures,
                                                    const std::filesystem::path& root, const FixtureRepos& repos);

}  // namespace test_hub
