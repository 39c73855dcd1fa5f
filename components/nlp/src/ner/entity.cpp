/*
 * Writes an Entity as a JSON object with tag, entity and score, putting null in place of a NaN or
 * infinite score, since JSON has no value for either.
 */
#include "nlp/ner/entity.hpp"

#include <cmath>

namespace nlp::ner {

void to_json(nlohmann::json& j, const Entity& value) {
  nlohmann::json score = nullptr;
  if (std::isfinite(value.score)) score = value.score;
  j = nlohmann::json{{"tag", value.tag}, {"entity", value.entity}, {"score", std::move(score)}};
}

}  // namespace nlp::ner
