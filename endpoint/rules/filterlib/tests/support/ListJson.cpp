#include "ListJson.h"

#include <gtest/gtest.h>

Value::Map Json(const std::string& text) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(text, false), StatusCode::Success) << text;
  return map;
}
