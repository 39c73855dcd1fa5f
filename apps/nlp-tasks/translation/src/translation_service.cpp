/*
 * The translate call resolves both language codes, fetches the four model files together through
 * the download cache and checks every path. Then, on the model stage, it builds the model, splits
 * the text into chunks sized by `kChunkCharacters`, and pairs each source chunk with its
 * translation. A failed code lookup, fetch, missing file or model build ends the call with an
 * internal status, and a caller gone before its turn gets the caller-gone status. Listing copies
 * the language table's names and codes in table order.
 */
#include "nlp_tasks/translation_service.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "conventions/conventions.hpp"
#include "rpc/cancellation.hpp"
#include "nlp/model_stage.hpp"
#include "nlp/translation/languages.hpp"
#include "nlp/translation/model.hpp"
#include "nlp/translation/resources.hpp"
#include "text_splitter/text_splitter.hpp"

namespace nlp_tasks::translation_service {

namespace tr = pb::translation;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunkCharacters = 512;

// Every failure in this file becomes an internal status, code 13 in the tests.
rpc::Status failed(const std::string& text) { return rpc::Status::internal(text); }

}  // namespace

rpc::Reply<tr::TranslationReply> TranslationService::translate(rpc::Request<tr::TranslationRequest> request) const {
  const std::string& text = request.message.text;
  // An unknown code ends the call before any fetch or print.
  auto from = nlp::translation::TARGET_LANGUAGES->try_from_code(request.message.from);
  if (!from) return runtime::err(failed(from.error().text()));
  auto to = nlp::translation::TARGET_LANGUAGES->try_from_code(request.message.to);
  if (!to) return runtime::err(failed(to.error().text()));

  // All four go on the queue, in this order, before the first answer is awaited.
  const auto files = nlp::translation::resources();
  const std::array<const nlp::Resource*, 4> wanted = {&files.vocab, &files.config, &files.model, &files.merges};
  // A failure of the fetch itself, such as a cache whose actor is gone, ends the call here, before
  // the line below is printed.
  auto fetched = nlp::fetch_together(world.cache, wanted);
  if (!fetched) return runtime::err(failed(fetched.error().text()));
  const auto& paths = fetched.value();

  // This line is printed once the fetch returns, before the paths are checked and before the stage
  // turn, so a call that later builds nothing still prints it.
  conventions::print_line("Got a request to translate text.\n");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // `wanted` and `paths` share index order, so the message names the file that is absent.
    if (!paths[i]) return runtime::err(failed(nlp::not_available(*wanted[i], paths[i])));
  }
  // The model's whole life, from its build to its release, on the model
  // stage; a call whose caller has gone before its turn builds nothing.
  auto answer = nlp::model_stage().call(
      [&]() -> rpc::Reply<tr::TranslationReply> {
        // Paths in fetch order: vocabulary, configuration, weights, merges.
        auto model = nlp::translation::Model::new_(*paths[0], *paths[1], *paths[2], *paths[3]);
        if (!model) return runtime::err(failed(model.error().text()));

        // The timing starts after the model build, so it covers splitting and translating every
        // chunk.
        const auto start = Clock::now();
        tr::TranslationReply reply;
        const text_splitter::TextSplitter splitter(kChunkCharacters, true);
        auto chunks = splitter.chunks(text);
        while (auto chunk = chunks.next()) {
          reply.translations.push_back(
              tr::TranslationChunk{std::string(*chunk), model->translate(*chunk, *from, *to)});
        }
        const auto elapsed = Clock::now() - start;

        conventions::print_line("Translated " + std::to_string(text.size()) + " characters in " +
                                conventions::duration(elapsed) + "\n");
        // Truncated to whole seconds.
        reply.duration =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        reply.length = text.size();
        return rpc::Response<tr::TranslationReply>{std::move(reply), {}};
      },
      rpc::caller_gone);
  // An empty result means the caller left before the stage's turn and the lambda never ran.
  if (!answer) return runtime::err(rpc::caller_gone_status());
  return std::move(*answer);
}

rpc::Reply<tr::LanguagesReply> TranslationService::list_languages(rpc::Request<pb::google::protobuf::Empty>) const {
  conventions::print_line("Got a request to list all languages\n");
  tr::LanguagesReply reply;
  for (const auto& l : nlp::translation::TARGET_LANGUAGES->languages) {
    reply.data.push_back(tr::Language{std::string(l.name), std::string(l.code)});
  }
  return rpc::Response<tr::LanguagesReply>{std::move(reply), {}};
}

}  // namespace nlp_tasks::translation_service
