// The generated clients: encode the request, make the call on the client's
// channel, read the reply.
#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"

namespace {

// Sends one unary call and turns the outcome into a typed reply. Rep must be named by the caller,
// and Req is deduced from the request. A failure in the channel comes back unchanged. A reply that
// Rep cannot read becomes a ClientError of kind Status carrying an internal status, so callers see
// a malformed reply as a failed call and not as a transport error.
template <class Rep, class Req>
rpc::CallResult<rpc::Response<Rep>> call(rpc::Channel& channel, std::string_view path, rpc::Request<Req> request) {
  // The request is taken by value so its metadata can be moved into the channel. The path picks
  // the server's route and has to match it character for character.
  auto raw = channel.unary(path, request.message.encode(), std::move(request.metadata));
  // Errors from the channel, whether transport failures or statuses sent by the server, are passed
  // on as they are.
  if (!raw.ok()) return runtime::err(std::move(raw).error());
  auto decoded = Rep::decode(raw->message);
  if (!decoded.ok()) {
    rpc::ClientError e;
    e.kind = rpc::ClientError::Kind::Status;
    // The reader's error text becomes the status message, so the caller still sees why the reply
    // was refused.
    e.status = rpc::Status::internal(decoded.error().to_string());
    return runtime::err(std::move(e));
  }
  // The server's reply metadata travels with the decoded message, so callers can read both from
  // one value.
  return rpc::Response<Rep>{std::move(decoded).value(), std::move(raw->metadata)};
}

}  // namespace

// Defines Client::connect for a client type. It opens a channel to the endpoint and returns that
// channel's error if opening fails. Otherwise it builds the client around the channel it now owns.
// Each client type used here needs a constructor that takes a Channel and a channel_ member for
// its calls.
#define LH_CONNECT(Client)                                                       \
  rpc::CallResult<Client> Client::connect(const std::string& endpoint) {         \
    auto channel = rpc::Channel::connect(endpoint);                              \
    if (!channel.ok()) return runtime::err(std::move(channel).error());          \
    return Client(std::move(channel).value());                                   \
  }

namespace pb::translation {
LH_CONNECT(TranslationClient)
rpc::CallResult<rpc::Response<TranslationReply>> TranslationClient::translate(rpc::Request<TranslationRequest> request) {
  // The method part of this path is lower case while ListLanguages below is capitalised; each
  // string is sent exactly as written.
  return call<TranslationReply>(channel_, "/translation.Translation/translate", std::move(request));
}
rpc::CallResult<rpc::Response<LanguagesReply>> TranslationClient::list_languages(
    rpc::Request<google::protobuf::Empty> request) {
  return call<LanguagesReply>(channel_, "/translation.Translation/ListLanguages", std::move(request));
}
}  // namespace pb::translation

namespace pb::summarization {
LH_CONNECT(SummarizationClient)
rpc::CallResult<rpc::Response<SummarizationReply>> SummarizationClient::summarize(
    rpc::Request<SummarizationRequest> request) {
  return call<SummarizationReply>(channel_, "/summarization.Summarization/summarize", std::move(request));
}
}  // namespace pb::summarization

namespace pb::ner {
LH_CONNECT(EntityRecognitionClient)
rpc::CallResult<rpc::Response<EntityRecognitionReply>> EntityRecognitionClient::recognize(
    rpc::Request<EntityRecognitionRequest> request) {
  return call<EntityRecognitionReply>(channel_, "/ner.EntityRecognition/recognize", std::move(request));
}
rpc::CallResult<rpc::Response<LanguagesReply>> EntityRecognitionClient::list_languages(
    rpc::Request<google::protobuf::Empty> request) {
  return call<LanguagesReply>(channel_, "/ner.EntityRecognition/ListLanguages", std::move(request));
}
}  // namespace pb::ner

namespace pb::language_detection {
LH_CONNECT(LanguageDetectionClient)
rpc::CallResult<rpc::Response<LanguageDetectReply>> LanguageDetectionClient::detect_language(
    rpc::Request<LanguageDetectRequest> request) {
  // Both detection methods take the same request type but use different paths and reply types: one
  // language for the text here, a list of languages below.
  return call<LanguageDetectReply>(channel_, "/language_detection.LanguageDetection/DetectLanguage", std::move(request));
}
rpc::CallResult<rpc::Response<LanguageManyDetectReply>> LanguageDetectionClient::detect_languages(
    rpc::Request<LanguageDetectRequest> request) {
  return call<LanguageManyDetectReply>(channel_, "/language_detection.LanguageDetection/DetectLanguages",
                                       std::move(request));
}
}  // namespace pb::language_detection

namespace pb::transliterate {
LH_CONNECT(TranslitClient)
rpc::CallResult<rpc::Response<TranslitReply>> TranslitClient::transliterate(rpc::Request<TranslitRequest> request) {
  return call<TranslitReply>(channel_, "/transliterate.Translit/Transliterate", std::move(request));
}
rpc::CallResult<rpc::Response<TranslitReply>> TranslitClient::transliterate_reverse(
    rpc::Request<TranslitReverseRequest> request) {
  // Uses the same reply type as transliterate but its own request type, which adds a source
  // language.
  return call<TranslitReply>(channel_, "/transliterate.Translit/TransliterateReverse", std::move(request));
}
rpc::CallResult<rpc::Response<LanguagesReply>> TranslitClient::list_languages(
    rpc::Request<google::protobuf::Empty> request) {
  return call<LanguagesReply>(channel_, "/transliterate.Translit/ListLanguages", std::move(request));
}
}  // namespace pb::transliterate

namespace pb::text_extract {
LH_CONNECT(TextExtractClient)
rpc::CallResult<rpc::Response<TextExtractReply>> TextExtractClient::extract_text(
    rpc::Request<TextExtractRequest> request) {
  return call<TextExtractReply>(channel_, "/text_extract.TextExtract/ExtractText", std::move(request));
}
}  // namespace pb::text_extract
