#include "nlp_tasks/summarization_service.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "conventions/conventions.hpp"
#include "nlp/model_stage.hpp"
#include "nlp/summarization/model.hpp"
#include "rpc/cancellation.hpp"

namespace nlp_tasks::summarization_service {

namespace sm = pb::summarization;
using Clock = std::chrono::steady_clock;

namespace {

rpc::Status failed(const std::string& text) { return rpc::Status::internal(text); }

}  // namespace

rpc::Reply<sm::SummarizationReply> SummarizationService::summarize(
    rpc::Request<sm::SummarizationRequest> request) const {
  const std::string& text = request.message.text;
  const std::string& name = request.message.model;
  const auto type = nlp::summarization::model_type_from_name(name);
  const auto files = nlp::summarization::resources(type);

  // The three main files together, in this order; the merges file after them.
  const std::array<const nlp::Resource*, 3> wanted = {&files.vocab, &files.config, &files.model};
  auto fetched = nlp::fetch_together(world.cache, wanted);
  if (!fetched) return runtime::err(failed(fetched.error().text()));
  const auto& paths = fetched.value();
  host::cache::Reply merges;
  if (files.merges) {
    auto answer = world.cache.get_entry(files.merges->key, files.merges->url);
    if (!answer) return runtime::err(failed(answer.error().text()));
    merges = std::move(answer).value();
  }

  conventions::print_line("Got a request to summarize text.\n");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i]) return runtime::err(failed(nlp::not_available(*wanted[i], paths[i])));
  }
  // A merges file the cache could not provide is passed on as missing; the
  // library says whether the family can do without.
  // The model's whole life, from its build to its release, on the model
  // stage; a call whose caller has gone before its turn builds nothing.
  auto answer = nlp::model_stage().call(
      [&]() -> rpc::Reply<sm::SummarizationReply> {
        auto model = nlp::summarization::Model::new_(type, *paths[0], *paths[1], *paths[2], merges);
        if (!model) return runtime::err(failed(model.error().text()));

        const auto start = Clock::now();
        auto summary = model->summarize(text);
        const auto elapsed = Clock::now() - start;
        if (!summary) return runtime::err(failed(summary.error().text()));

        conventions::print_line("Summarized " + std::to_string(text.size()) + " characters using " + name + " in " +
                                conventions::duration(elapsed) + "\n");
        sm::SummarizationReply reply;
        reply.summary = std::move(summary).value();
        reply.duration =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        reply.length = text.size();
        return rpc::Response<sm::SummarizationReply>{std::move(reply), {}};
      },
      rpc::caller_gone);
  if (!answer) return runtime::err(rpc::caller_gone_status());
  return std::move(*answer);
}

}  // namespace nlp_tasks::summarization_service
