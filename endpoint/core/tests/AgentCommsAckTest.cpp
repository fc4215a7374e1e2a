#include "AgentCommsAck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ActionAckTest, ErrorAckCarriesTheMessage) {
  const std::string prefix = "{\"ack\": true, \"error\": \"";
  ASSERT_EQ(prefix.size(), 24u);
  struct Case {
    std::string message;
    std::string ack;
  } cases[] = {
      {"Failed to write diagnostics response",
       prefix + "Failed to write diagnostics response\"}"},
      {"", prefix + "\"}"},
      {std::string("cut\0here", 8), prefix + "cut\"}"},
      // A message that would break the object is escaped.
      {"say \"x\"\n", prefix + "say \\\"x\\\"\\n\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string text = c.message;
    const char* result = AgentComms::MakeErrorAck(text);
    EXPECT_EQ(text, c.ack);
    EXPECT_EQ(result, text.c_str());
  }
  std::string text = "Failed to write diagnostics response";
  EXPECT_EQ(std::string(AgentComms::MakeErrorAck(text)).size(), 62u);
}

}  // namespace
