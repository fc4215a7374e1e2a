#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventOptions.h"
#include "PerfProcessEnrich.h"
#include "PipelineFixture.h"
#include "support/LogCapture.h"

namespace {

using Pipeline = PipelineTest;

TEST_F(Pipeline, AnEventIsEnrichedShownToEveryCallbackInNameOrderAndSent) {
  AddCallback("rules");
  AddCallback("memory");
  AddCallback("alerts");
  Pipe(Scan(100, 1, "/usr/bin/bash"));

  EXPECT_EQ(Seen(), (std::vector<std::string>{"alerts:100", "memory:100", "rules:100"}));
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(SentText(0, "process.name"), "bash");
  ASSERT_NE(Cached(100), nullptr);
  EXPECT_EQ(SentText(0, "process.entity_id"), Cached(100)->GetUniquePid());
  EXPECT_EQ(volume_.Get(DocumentVolumeMonitor::ProcessEvents, "already_running").sent, 1u);
  EXPECT_FALSE(Sent()[0].mark);
}

}  // namespace
