#include "HostIsolationResponseAction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/ScratchDir.h"
#include "Value.h"

namespace {

std::string ActionsText(const ScratchDir& state) {
  std::ifstream in(state / "actions.json");
  if (!in) return "(missing)";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HostIsolationResponseActionTest, EachCommandReplacesTheRecordOrIsRefused) {
  struct Case {
    std::string command, parameters;
    StatusCode status;
    std::string record;  // "(old)": the earlier record stays
  };
  const Case cases[] = {
      {"isolate", "{}", StatusCode::Success, R"({"linux":{"host_isolation":{"enabled":true}}})"},
      {"isolate", R"({"allow_processes":["curl",7,"ssh",{"x":1}],"other":1})", StatusCode::Success,
       R"({"linux":{"host_isolation":{"allow_processes":["curl","ssh"],"enabled":true}}})"},
      {"unisolate", R"({"allow_processes":["curl"]})", StatusCode::Success,
       R"({"linux":{"host_isolation":{"allow_processes":["curl"],"enabled":false}}})"},
      {"release", R"({"allow_processes":"curl"})", StatusCode::Success,
       R"({"linux":{"host_isolation":{"enabled":false}}})"},
      {"Isolate", "{}", StatusCode::ExternalFailure, "(old)"},
      {"isolated", "{}", StatusCode::ExternalFailure, "(old)"},
      {"", "{}", StatusCode::ExternalFailure, "(old)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.parameters);
    ScratchDir state;
    const std::string old = R"({"linux":{"host_isolation":{"enabled":true}}})";
    state.Put("actions.json", old);
    Value::Map parameters;
    ASSERT_EQ(parameters.ParseJson(c.parameters, false), StatusCode::Success);
    EXPECT_EQ(HostIsolationResponseAction::Handle(parameters, c.command, state.Path() + "/"), c.status);
    Value::Map written, expected;
    ASSERT_EQ(written.ParseJson(ActionsText(state), false), StatusCode::Success);
    ASSERT_EQ(expected.ParseJson(c.record == "(old)" ? old : c.record, false), StatusCode::Success);
    EXPECT_EQ(written.ToJson(), expected.ToJson());
    struct stat info {};
    ASSERT_EQ(stat((state / "actions.json").c_str(), &info), 0);
    if (c.status == StatusCode::Success) {
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

// A record that cannot be written leaves the one in force: an isolated host stays isolated.
TEST(HostIsolationResponseActionTest, AFailedWriteKeepsTheRecordInForce) {
  ScratchDir state;
  const std::string old = R"({"linux":{"host_isolation":{"enabled":true}}})";
  state.Put("actions.json", old);
  ASSERT_EQ(mkdir((state / "actions.json.tmp").c_str(), 0700), 0);
  Value::Map parameters;
  EXPECT_EQ(HostIsolationResponseAction::Handle(parameters, "release", state.Path() + "/"), StatusCode::IoError);
  EXPECT_EQ(ActionsText(state), old);
  EXPECT_EQ(HostIsolationResponseAction::Handle(parameters, "release", state.Path() + "/missing/"),
            StatusCode::IoError);
}

}  // namespace
