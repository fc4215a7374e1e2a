#include "PolicyCoreFixture.h"

#include <fstream>
#include <sstream>

Value::Map PolicyCoreTest::Load(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  Value::Map document;
  EXPECT_EQ(document.ParseJson(text.str(), false), StatusCode::Success) << name;
  return document;
}
