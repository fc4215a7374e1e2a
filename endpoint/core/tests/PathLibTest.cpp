#include "PathLib.h"

#include <gtest/gtest.h>

#include <string>


namespace {

TEST(PathLibTest, WithoutEmptyComponents) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/opt/Norvane/Zivededi/", "/opt/Norvane/Zivededi"},
      {"/opt/Norvane/Zivededi", "/opt/Norvane/Zivededi"},
      {"/", "/"},
      {"", ""},
      {"/opt//Norvane///Zivededi/", "/opt/Norvane/Zivededi"},
      {"state/log/", "state/log"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::filesystem::path in(c.in);
    EXPECT_EQ(PathLib::WithoutEmptyComponents(in).string(), c.out);
    EXPECT_EQ(in.string(), c.in);
  }
  EXPECT_EQ(PathLib::WithoutEmptyComponents("/opt/Norvane/Zivededi/"),
            PathLib::WithoutEmptyComponents("/opt/Norvane/Zivededi"));
}

}  // namespace
