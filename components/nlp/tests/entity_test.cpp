/*
 * Checks the JSON form of Entity. Keys come out in byte order because nlohmann::json objects are
 * sorted maps by default, a zero score is written as 0.0, and NaN or infinite scores become null.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nlp/ner/entity.hpp"

namespace {

TEST(EntityRecord, WrittenWithKeysInByteOrderAndNullForNonFiniteScores) {
  struct Case {
    nlp::ner::Entity entity;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"PER", "Ada Lovelace", 0.5}, R"({"entity":"Ada Lovelace","score":0.5,"tag":"PER"})"},
      {{"LOC", "", 0.0}, R"({"entity":"","score":0.0,"tag":"LOC"})"},
      {{"ORG", "x", std::numeric_limits<double>::quiet_NaN()}, R"({"entity":"x","score":null,"tag":"ORG"})"},
      {{"ORG", "x", std::numeric_limits<double>::infinity()}, R"({"entity":"x","score":null,"tag":"ORG"})"},
      {{"ORG", "x", -std::numeric_limits<double>::infinity()}, R"({"entity":"x","score":null,"tag":"ORG"})"},
  };
  for (const auto& c : cases) {
    // The conversion runs through nlp::ner::to_json, which is found by argument-dependent lookup.
    const nlohmann::json j = c.entity;
    EXPECT_EQ(j.dump(), c.expected);
  }
}

TEST(EntityRecord, KeysReadAsACsvHeader) {
  // The page takes an exported table's header from the object's keys.
  const nlohmann::json j = nlp::ner::Entity{"PER", "Ada", 0.25};
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"entity", "score", "tag"}));
  // A finite score stays a floating-point number rather than being turned into an integer or null.
  EXPECT_TRUE(j["score"].is_number_float());
}

}  // namespace
