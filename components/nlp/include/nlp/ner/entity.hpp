#pragma once
// One recognised entity: what the entity-recognition model yields, what the
// service sends and what the page receives.
#include <string>

#include <nlohmann/json.hpp>

namespace nlp::ner {

struct Entity {
  std::string tag;     // the entity's label
  std::string entity;  // its words
  double score = 0.0;  // the model's confidence
  bool operator==(const Entity&) const = default;
};

// A score that is not finite is written as null: JSON has no NaN or infinity.
void to_json(nlohmann::json& j, const Entity& value);

}  // namespace nlp::ner
