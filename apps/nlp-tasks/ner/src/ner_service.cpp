#include "nlp_tasks/ner_service.hpp"

#include <array>
#include <optional>
#include <string>

#include "conventions/conventions.hpp"
#include "nlp/model_stage.hpp"
#include "nlp/ner/model.hpp"
#include "rpc/cancellation.hpp"

namespace nlp_tasks::ner_service {

namespace ner = pb::ner;

rpc::Reply<ner::EntityRecognitionReply> EntityRecognitionService::recognize(
    rpc::Request<ner::EntityRecognitionRequest> request) const {
  const std::string& text = request.message.text;
  auto language = nlp::ner::TARGET_LANGUAGES->try_from_code(request.message.language);
  if (!language) return runtime::err(rpc::Status::internal(language.error().text()));

  // Every table language has all three; vocabulary, configuration, weights.
  const std::array<std::optional<nlp::Resource>, 3> wanted = {nlp::ner::Model::vocabulary_resource(*language),
                                                             nlp::ner::Model::config_resource(*language),
                                                             nlp::ner::Model::model_resource(*language)};
  const std::array<const nlp::Resource*, 3> files = {&*wanted[0], &*wanted[1], &*wanted[2]};
  auto fetched = nlp::fetch_together(world.cache, files);
  if (!fetched) return runtime::err(rpc::Status::internal(fetched.error().text()));
  const auto& paths = fetched.value();
  // A file that cannot be had fails the call (an empty list would pass for
  // a text without entities); nothing is printed.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i]) return runtime::err(rpc::Status::internal(nlp::not_available(*files[i], paths[i])));
  }

  conventions::print_line("Got a request to recognize entities.\n");
  // The model's whole life, from its build to its release, on the model
  // stage; a call whose caller has gone before its turn builds nothing.
  auto answer = nlp::model_stage().call(
      [&]() -> rpc::Reply<ner::EntityRecognitionReply> {
        auto model = nlp::ner::Model::new_(*paths[0], *paths[1], *paths[2]);
        if (!model) return runtime::err(rpc::Status::internal(model.error().text()));
        const auto entities = model->recognize(text);
        conventions::print_line("Recognized " + std::to_string(entities.size()) + " entities. " +
                                nlp::ner::debug_list(entities) + "\n");

        ner::EntityRecognitionReply reply;
        reply.entities.reserve(entities.size());
        for (const auto& e : entities) reply.entities.push_back(ner::Entity{e.tag, e.entity, e.score});
        return rpc::Response<ner::EntityRecognitionReply>{std::move(reply), {}};
      },
      rpc::caller_gone);
  if (!answer) return runtime::err(rpc::caller_gone_status());
  return std::move(*answer);
}

rpc::Reply<ner::LanguagesReply> EntityRecognitionService::list_languages(
    rpc::Request<pb::google::protobuf::Empty>) const {
  conventions::print_line("Got a request to list all languages\n");
  ner::LanguagesReply reply;
  for (const auto& l : nlp::ner::TARGET_LANGUAGES->languages) {
    reply.data.push_back(ner::Language{std::string(l.name), std::string(l.code)});
  }
  return rpc::Response<ner::LanguagesReply>{std::move(reply), {}};
}

}  // namespace nlp_tasks::ner_service
