#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "DwarfConverter.h"
#include "Resolution.h"
#include "SearchReply.h"

namespace symbols {
namespace {

struct Frame {
  std::string function;
  uint32_t line = 0;
};

// llvm-symbolizer --inlining over all addresses in one run: innermost frame first.
std::vector<std::vector<Frame>> Reference(const std::string& program, const std::vector<uint64_t>& addresses) {
  char input[] = "/tmp/symbols-diff-XXXXXX";
  int fd = ::mkstemp(input);
  std::string text;
  for (uint64_t a : addresses) text += "0x" + [&] {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a));
    return std::string(buf);
  }() + "\n";
  EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  const std::string command = std::string(SYMBOLS_LLVM_SYMBOLIZER) + " --inlining --obj=" + program + " < " + input;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::vector<Frame>> out(1);
  char line[4096];
  std::vector<std::string> lines;
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  if (pipe) ::pclose(pipe);
  ::unlink(input);
  out.clear();
  std::vector<Frame> current;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].empty()) {
      out.push_back(current);
      current.clear();
      ++i;
      continue;
    }
    Frame f;
    f.function = lines[i];
    if (i + 1 < lines.size()) {
      // file:line:column
      const std::string& loc = lines[i + 1];
      size_t last = loc.rfind(':');
      size_t prev = last == std::string::npos ? std::string::npos : loc.rfind(':', last - 1);
      if (prev != std::string::npos) f.line = uint32_t(std::stoul(loc.substr(prev + 1, last - prev - 1)));
    }
    current.push_back(f);
    i += 2;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::vector<std::string> Programs() {
  std::vector<std::string> out;
  std::stringstream list(SYMBOLS_DIFF_PROGRAMS);
  std::string item;
  while (std::getline(list, item, ':')) out.push_back(item);
  return out;
}

TEST(DifferentialTest, ChainsAndLinesMatchLlvmSymbolizer) {
  if (std::string(SYMBOLS_LLVM_SYMBOLIZER).empty() || ::access(SYMBOLS_LLVM_SYMBOLIZER, X_OK) != 0) {
    GTEST_SKIP() << "llvm-symbolizer is not installed";
  }
  const FileID file{0x1234, 0x5678};
  for (const std::string& program : Programs()) {
    SCOPED_TRACE(program);
    auto ranges = testsupport::ReadDwarfRanges(program);
    ASSERT_TRUE(ranges.ok()) << ranges.error().Message();
    bool inlined = false;
    std::vector<uint64_t> addresses;
    for (const auto& r : *ranges) {
      inlined |= r.depth > 0;
      if (r.depth != 0) continue;
      for (uint64_t a = r.start; a < r.start + r.length; ++a) addresses.push_back(a);
    }
    ASSERT_TRUE(inlined) << "the program has no inlined calls to compare";
    ASSERT_GT(addresses.size(), 50u);

    auto reply = testsupport::RangesToSearchReply(testsupport::WriteRangesSymbfile(*ranges), file);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    auto response = SymbolsResponse::Parse(reply->json);
    ASSERT_TRUE(response.ok()) << response.error().Message();
    const RangeIndex index = RangeIndex::FromResponse(*response);
    FrameResolver resolver(index, *response);

    const auto reference = Reference(program, addresses);
    ASSERT_EQ(reference.size(), addresses.size());
    size_t deep = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      StackFrame ours = resolver.Resolve(FrameID{file, addresses[i]});
      const auto& want = reference[i];
      std::vector<std::string> theirChain;
      for (auto it = want.rbegin(); it != want.rend(); ++it) theirChain.push_back(it->function);
      ASSERT_EQ(ours.FunctionName, theirChain) << std::hex << addresses[i];
      ASSERT_FALSE(ours.LineNumber.empty());
      EXPECT_EQ(ours.LineNumber.back(), want.front().line) << std::hex << addresses[i];
      deep += want.size() > 1;
    }
    EXPECT_GT(deep, 0u);
  }
}

}  // namespace
}  // namespace symbols
