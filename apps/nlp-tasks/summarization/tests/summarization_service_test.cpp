// The service's own steps where no model is reached: a download cache whose
// actor is gone ends every family's call before the first line.
#include <gtest/gtest.h>

#include "nlp_tasks/summarization_service.hpp"

namespace {

TEST(SummarizationService, ActorGoneEndsTheCallBeforeTheFirstLine) {
  auto [cache, receiver] = host::cache::DownloadCache::channel();
  { auto gone = std::move(receiver); }
  nlp_tasks::summarization_service::SummarizationService service(host::cfg::World{cache});
  for (const char* model : {"BART", "T5", "LongT5", "Pegasus", "ProphetNet", ""}) {
    ::testing::internal::CaptureStdout();
    auto r = service.summarize({{"Some text.", model}, {}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << model;
    ASSERT_FALSE(r.ok()) << model;
    EXPECT_EQ(r.error().code, 13);
    EXPECT_EQ(r.error().message, "Actor task has been killed");
  }
}

}  // namespace
