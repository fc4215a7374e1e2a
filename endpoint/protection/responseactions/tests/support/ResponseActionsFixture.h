#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "InstallPaths.h"
#include "ResponseActionsState.h"
#include "support/FileApiServer.h"
#include "support/ScratchDir.h"
#include "Value.h"
#include "support/RecordingOutput.h"

// A private install root, a recording output, the kind-14 data stream and an agent id; waits
// shortened so that a response never waits long for anything.
class ResponseActionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResponseActions::ResetStateForTest();
    ResponseActions::State().timings.retryWaitMs = 20;
    ResponseActions::State().timings.roundWaitMs = 5;
    ResponseActions::State().timings.agentIdWaitMs = 1;
    InstallLib::SetInstallRoot(root.Path());
    DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
    AgentGlobals::Instance().AgentId.Set(std::string("agent-7"));
  }
  void TearDown() override {
    ResponseActions::ResetStateForTest();
    InstallLib::SetInstallRoot("");
    DataStreams::Publish(nullptr);
    AgentGlobals::Instance().AgentId.Set(std::string());
  }

  // The documents sent so far, parsed.
  std::vector<Value::Map> Responses() {
    std::vector<Value::Map> parsed;
    for (const std::string& text : installed.output->Documents()) {
      Value::Map document;
      EXPECT_EQ(document.ParseJson(text, false), StatusCode::Success) << text;
      parsed.push_back(std::move(document));
    }
    return parsed;
  }
  static std::string Field(const Value::Map& document, const std::string& path) {
    std::string value;
    document.GetAtPath(path, value);
    return value;
  }
  // The file API of the component is the server alone.
  static void UseServer(const FileApiServer& server) {
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    ResponseActions::State().settings.baseUrls = {server.Url()};
    ResponseActions::State().settings.apiKey = "key";
  }
  static std::string CodeOf(const Value::Map& document) {
    return Field(document, "EndpointActions.data.output.content.code");
  }

  ScratchDir root;
  InstalledOutput installed;
};
