#include "ListJson.h"

#include <gtest/gtest.h>

Value::Map Json(const std::string& text) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(text, false), StatusCode::Success) << text;
  return map;
}

std::string Entry(const std::string& field, const std::string& type, const std::string& value,
                  const char* op) {
  return R"({"field":")" + field + R"(","type":")" + type + R"(","operator":")" + op +
         R"(","value":)" + value + "}";
}
