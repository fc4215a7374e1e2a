#include "LinuxSection.h"

#include <gtest/gtest.h>

Value::Map LinuxSection(const std::string& body) {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":)" + body + "}}]}", false),
            StatusCode::Success);
  return policy;
}
