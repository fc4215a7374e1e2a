#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

// The endpoint generator refuses each faulty file, naming the file and the line.
namespace {

const std::filesystem::path kHere = std::filesystem::path(NORVANE_TEST_DATA_DIR).parent_path();

std::string Generate(const std::string& file, int* status) {
  auto out = std::filesystem::temp_directory_path() / ("tvq-gen-" + std::to_string(::getpid()));
  std::string command = "python3 " + (kHere / "../endpoints/generate.py").string() + " " + out.string() + " " +
                        (kHere / "data/generator" / file).string() + " 2>&1";
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return text;
  std::array<char, 512> buffer{};
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
  *status = ::pclose(pipe);
  std::filesystem::remove_all(out);
  return text;
}

TEST(GeneratorFaultsTest, EachFaultIsRefusedWithFileAndLine) {
  struct Case {
    const char* file;
    int line;
    const char* says;
  } cases[] = {
      {"unknown_brace.tvq", 3, "unknown brace name {idx}"},
      {"unused_field.tvq", 4, "which the path does not use"},
      {"duplicate_key.tvq", 5, "duplicate key 'size'"},
      {"required_text.tvq", 4, "a required part must be a list or an optional integer"},
      {"unknown_positional.tvq", 4, "unknown positional field Index"},
      {"type_twice.tvq", 5, "type A given twice"},
      {"place_twice.tvq", 5, "table place API.B@1 given twice"},
  };
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  for (const auto& c : cases) {
    int status = 0;
    std::string text = Generate(c.file, &status);
    EXPECT_NE(status, 0) << c.file;
    EXPECT_NE(text.find(std::string(c.file) + ":" + std::to_string(c.line) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

}  // namespace
