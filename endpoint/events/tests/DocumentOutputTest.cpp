#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DocumentOutput.h"
#include "Value.h"

namespace {

class CountingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    if (answer != StatusCode::Success) return answer;
    std::string name;
    document.GetAtPath("name", name);
    names.push_back(name);
    id = "id-" + std::to_string(names.size());
    return StatusCode::Success;
  }
  StatusCode answer = StatusCode::Success;
  std::vector<std::string> names;
};

Value::Map Named(const std::string& name) {
  Value::Map document;
  document.SetString("name", name);
  return document;
}

class Output : public ::testing::Test {
 protected:
  void TearDown() override {
    Comms::SetDocumentOutput(nullptr);
    Comms::ClearMarkedDocumentId();
  }
};

TEST_F(Output, RefusedWhileNoOutputIsRegistered) {
  Value::Map document = Named("a");
  EXPECT_EQ(Comms::EnqueueDocument(document, true), StatusCode::Canceled);
  EXPECT_EQ(Comms::MarkedDocumentId(), "");
  auto output = std::make_shared<CountingOutput>();
  Comms::SetDocumentOutput(output);
  Comms::SetDocumentOutput(nullptr);
  EXPECT_EQ(Comms::EnqueueDocument(document, false), StatusCode::Canceled);
  EXPECT_TRUE(output->names.empty());
}

TEST_F(Output, OnlyMarkedDocumentsMoveTheMark) {
  auto output = std::make_shared<CountingOutput>();
  Comms::SetDocumentOutput(output);
  struct Step {
    const char* name;
    bool mark;
    StatusCode answer;
    const char* markAfter;
  };
  const Step steps[] = {
      {"a", false, StatusCode::Success, ""},
      {"b", true, StatusCode::Success, "id-2"},
      {"c", false, StatusCode::Success, "id-2"},
      {"d", true, StatusCode::TooBig, "id-2"},
      {"e", true, StatusCode::Success, "id-4"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    output->answer = step.answer;
    Value::Map document = Named(step.name);
    EXPECT_EQ(Comms::EnqueueDocument(document, step.mark), step.answer);
    EXPECT_EQ(Comms::MarkedDocumentId(), step.markAfter);
  }
  EXPECT_EQ(output->names, (std::vector<std::string>{"a", "b", "c", "e"}));
}

}  // namespace
