#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "RecordingInstrumentation.h"
#include "TestServer.h"
#include "Trovex.h"

namespace trovex::testing {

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

  static inline std::unique_ptr<testserver::Server> server_;
  static inline std::shared_ptr<RecordingInstrumentation> instrumentation_;
  static inline std::shared_ptr<Client> client_;
};

}  // namespace trovex::testing
