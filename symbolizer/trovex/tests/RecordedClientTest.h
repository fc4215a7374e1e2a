#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordingInstrumentation.h"
#include "TestServer.h"
#include "Trovex.h"

namespace trovex::testing {

// One call and what the loopback server must receive: raw path and query, and the path parts
// recorded in order; a method too when one is given.
struct PathShape {
  const char* name;
  std::function<Result<tvqapi::Response>(const tvqapi::API&)> call;
  std::string path;
  std::string query;
  std::vector<std::string> parts;
  std::string method = {};
};

// One loopback server and one real client per suite, every hook call written down.
class RecordedClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testserver::Server::Start();
    instrumentation_ = std::make_shared<RecordingInstrumentation>();
    Config config;
    config.Addresses = {server_->Url()};
    config.Instrumentation = instrumentation_;
    auto client = NewClient(config);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = client.value();
  }
  static void TearDownTestSuite() {
    client_.reset();
    server_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(client_);
    server_->ClearRequests();
    instrumentation_->events.clear();
  }

  static const tvqapi::API& Api() { return *client_; }

  static void ExpectShapes(const std::vector<PathShape>& shapes) {
    for (const auto& c : shapes) {
      server_->ClearRequests();
      instrumentation_->events.clear();
      auto result = c.call(Api());
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
      auto requests = server_->Requests();
      ASSERT_EQ(requests.size(), 1u) << c.name;
      if (!c.method.empty()) {
        EXPECT_EQ(requests[0].method, c.method) << c.name;
      }
      EXPECT_EQ(requests[0].rawPath, c.path) << c.name;
      EXPECT_EQ(requests[0].rawQuery, c.query) << c.name;
      EXPECT_EQ(instrumentation_->PathParts(), c.parts) << c.name;
    }
  }

  static inline std::unique_ptr<testserver::Server> server_;
  static inline std::shared_ptr<RecordingInstrumentation> instrumentation_;
  static inline std::shared_ptr<Client> client_;
};

}  // namespace trovex::testing
