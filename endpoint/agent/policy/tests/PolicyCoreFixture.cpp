#include "PolicyCoreFixture.h"

#include <fstream>
#include <sstream>

std::string PolicyCoreTest::ReadText(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Value::Map PolicyCoreTest::Load(const std::string& name) {
  Value::Map document;
  EXPECT_EQ(document.ParseJson(ReadText(name), false), StatusCode::Success) << name;
  return document;
}
