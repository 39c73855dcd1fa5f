// The service's own steps where no model is reached: a download cache whose
// actor is gone, and the codes checked before anything else.
#include <gtest/gtest.h>

#include "nlp_tasks/translation_service.hpp"

namespace {

host::cfg::World world_without_actor() {
  auto [cache, receiver] = host::cache::DownloadCache::channel();
  { auto gone = std::move(receiver); }
  return host::cfg::World{cache};
}

TEST(TranslationService, ActorGoneEndsTheCallBeforeTheFirstLine) {
  nlp_tasks::translation_service::TranslationService service(world_without_actor());
  ::testing::internal::CaptureStdout();
  auto r = service.translate({{"Hallo", "deu", "eng"}, {}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().message, "Actor task has been killed");
  EXPECT_EQ(out, "");
}

TEST(TranslationService, ListingPrintsItsLine) {
  nlp_tasks::translation_service::TranslationService service(world_without_actor());
  ::testing::internal::CaptureStdout();
  auto r = service.list_languages({{}, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Got a request to list all languages\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message.data.size(), 194u);
}

}  // namespace
