#include <arpa/inet.h>

#include <grpc/support/log.h>

#include <cstdio>
#include <cstring>

#include "host/cfg.hpp"
#include "local_services/host.hpp"
#include "nlp_tasks/language_detection_service.hpp"
#include "nlp_tasks/ner_service.hpp"
#include "nlp_tasks/summarization_service.hpp"
#include "nlp_tasks/translation_service.hpp"
#include "text_extract_service/service.hpp"
#include "transliterate/service.hpp"
#include "local_services/run.hpp"
#include "rpc/status.hpp"

namespace local_services {
namespace {

// "[v6]:port" or "v4:port", numeric only.
bool valid_socket_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    return false;
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// The host says nothing while it starts or serves; its failures reach the
// caller as values. grpc would otherwise log its own view of them. Only the
// framework's last words before it aborts still go out.
void silence_framework() {
  gpr_set_log_function([](gpr_log_func_args* args) {
    if (args->severity == GPR_LOG_SEVERITY_ERROR && std::strncmp(args->message, "assertion failed", 16) == 0)
      std::fprintf(stderr, "%s:%d: %s\n", args->file, args->line, args->message);
  });
}

}  // namespace

Servers build_servers(const host::cfg::World& world) {
  Servers servers;
  // Built here, once: the eight transliterators serve every call.
  auto transliteration = transliterate::TransliterationService::default_service();
  // One handle of the world each for the three model services.
  auto entities = std::make_shared<nlp_tasks::ner_service::EntityRecognitionService>(world);
  auto translation = std::make_shared<nlp_tasks::translation_service::TranslationService>(world);
  auto summarization = std::make_shared<nlp_tasks::summarization_service::SummarizationService>(world);
  // The fixed order: text extraction, language detection, transliteration,
  // entity recognition, translation, summarization.
  servers.push_back(
      std::make_shared<pb::text_extract::TextExtractServer>(std::make_shared<text_extract_service::TextExtractService>()));
  servers.push_back(std::make_shared<pb::language_detection::LanguageDetectionServer>(
      std::make_shared<nlp_tasks::language_detection_service::LanguageDetectionService>()));
  servers.push_back(std::make_shared<pb::transliterate::TranslitServer>(std::move(transliteration)));
  servers.push_back(std::make_shared<pb::ner::EntityRecognitionServer>(std::move(entities)));
  servers.push_back(std::make_shared<pb::translation::TranslationServer>(std::move(translation)));
  servers.push_back(std::make_shared<pb::summarization::SummarizationServer>(std::move(summarization)));
  return servers;
}

runtime::Result<Listening, std::string> listen(const std::string& address, Servers servers) {
  if (!valid_socket_address(address)) return runtime::err("invalid socket address syntax: " + address);
  auto host = std::make_unique<rpc::ServerHost>();
  for (auto& s : servers) host->add(std::move(s));
  auto port = host->start(address);
  if (!port.ok()) return runtime::err(std::move(port).error());
  return Listening{port.value(), std::move(host)};
}

runtime::Result<void, std::string> serve(const std::string& address, Servers servers) {
  auto listening = listen(address, std::move(servers));
  if (!listening.ok()) return runtime::err(std::move(listening).error());
  listening->host->wait();
  return {};
}

runtime::Result<void, std::string> run() {
  silence_framework();
  // The world comes first and lives as long as the host serves; a failed
  // bind releases it, which stops the download-cache actor.
  auto world = host::cfg::World::default_();
  if (!world.ok()) return runtime::err(world.error().text());
  return serve(rpc::kServiceAddress, build_servers(*world));
}

}  // namespace local_services
