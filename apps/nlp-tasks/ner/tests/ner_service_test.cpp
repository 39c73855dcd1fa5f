// The service's own steps where no model is reached: a download cache whose
// actor is gone gives status 13, not an empty list, and prints nothing.
#include <gtest/gtest.h>

#include "nlp_tasks/ner_service.hpp"

namespace {

TEST(EntityRecognitionService, ActorGoneIsAnErrorNotAnEmptyList) {
  auto [cache, receiver] = host::cache::DownloadCache::channel();
  { auto gone = std::move(receiver); }
  nlp_tasks::ner_service::EntityRecognitionService service(host::cfg::World{cache});
  ::testing::internal::CaptureStdout();
  auto r = service.recognize({{"Angela Merkel", "deu"}, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().message, "Actor task has been killed");

  ::testing::internal::CaptureStdout();
  auto languages = service.list_languages({{}, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Got a request to list all languages\n");
  ASSERT_TRUE(languages.ok());
  EXPECT_EQ(languages->message.data.size(), 4u);
}

}  // namespace
