#include <gtest/gtest.h>

#include <mutex>

#include "Log.h"
#include "Smile.h"
#include "TrovexClient.h"

namespace symbolizer {
namespace {

std::string SmileFound(bool found, bool truncated = false) {
  std::string out;
  symbols::smile::Encoder e(out);
  e.Header();
  e.StartObject();
  e.TextASCII("_index", "profiling-returnpads-private");
  e.Name("found");
  out.push_back(found ? char(0x23) : char(0x22));
  if (truncated) return out;
  e.EndObject();
  return out;
}

TEST(PrintErrorResultTest, SmileAndJsonReplies) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string logged;  // empty: nothing at all
  } cases[] = {
      {"smile not found", "application/smile", SmileFound(false), "level=debug msg=\"Result (op): Not found\""},
      {"smile in capitals", "Application/SMILE", SmileFound(false), "level=debug msg=\"Result (op): Not found\""},
      {"smile found", "application/smile", SmileFound(true), ""},
      {"smile cut short", "application/smile", SmileFound(true, true), "level=error msg=\"Failed to parse error response (op): "},
      {"json map", "application/json", R"({"error":{"type":"x"},"status":404})",
       "level=error msg=\"(op) [404 Not Found]: map[error:map[type:x] status:404]\""},
      {"smile with a parameter is json", "application/smile; charset=x", SmileFound(false),
       "level=error msg=\"Error parsing the response body (op): "},
      {"json undecodable", "application/json", "{", "level=error msg=\"Error parsing the response body (op): "},
  };
  const auto level = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  for (const auto& c : cases) {
    std::string text;
    log::SetSink([&](std::string_view record) { text += record; });
    trovex::tvqapi::Response reply;
    reply.StatusCode = 404;
    reply.Header.Set("Content-Type", c.contentType);
    reply.Body = trovex::MakeBody(c.body);
    printErrorResult(reply, "op");
    log::SetSink(nullptr);
    if (c.logged.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << ": " << text;
    }
  }
  log::SetLevel(level);
}

}  // namespace
}  // namespace symbolizer
