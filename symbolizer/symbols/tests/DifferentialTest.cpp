#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "DwarfConverter.h"
#include "DwarfReturnPads.h"
#include "Resolution.h"
#include "SearchReply.h"

namespace symbols {
namespace {

struct Frame {
  std::string function;
  std::string file;
  uint32_t line = 0;
};

// llvm-symbolizer prints demangled names with their return and parameter types
// ("unsigned int geo::twice<unsigned int>(unsigned int)"); the ranges carry the qualified
// name alone.
std::string DiffBareName(const std::string& name) {
  int depth = 0;
  size_t params = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '(' && depth == 0) params = i;
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') --depth;
  }
  std::string out = params != std::string::npos && params > 0 ? name.substr(0, params) : name;
  depth = 0;
  size_t space = std::string::npos;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '(' || c == '<') ++depth;
    if (c == ')' || c == '>') --depth;
    if (c == ' ' && depth == 0) space = i;
  }
  return space == std::string::npos ? out : out.substr(space + 1);
}

// The same lexical form as the converter's: no "." or ".." parts.
std::string DiffNormalPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty()) {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = path.rfind('/', 0) == 0 ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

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
    f.function = DiffBareName(lines[i]);
    if (i + 1 < lines.size()) {
      // file:line:column
      const std::string& loc = lines[i + 1];
      size_t last = loc.rfind(':');
      size_t prev = last == std::string::npos ? std::string::npos : loc.rfind(':', last - 1);
      if (prev != std::string::npos) {
        f.line = uint32_t(std::stoul(loc.substr(prev + 1, last - prev - 1)));
        f.file = DiffNormalPath(loc.substr(0, prev));
      }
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

TEST(DifferentialTest, NameHelpersTakeWhatTheRangesHold) {
  const std::pair<std::string, std::string> names[] = {
      {"main", "main"},
      {"geo::Acc::add(unsigned int)", "geo::Acc::add"},
      {"unsigned int geo::twice<unsigned int>(unsigned int)", "geo::twice<unsigned int>"},
      {"geo::(anonymous namespace)::fold(char const*)", "geo::(anonymous namespace)::fold"},
      {"geo::Acc::get() const", "geo::Acc::get"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(DiffBareName(in), want) << in;
  EXPECT_EQ(DiffNormalPath("/a/./b/../c.h"), "/a/c.h");
}

// Every address of every function: the chain of functions, and the file and line at every
// inline level, as llvm-symbolizer gives them.
TEST(DifferentialTest, ChainsFilesAndLinesMatchLlvmSymbolizer) {
  if (std::string(SYMBOLS_LLVM_SYMBOLIZER).empty() || ::access(SYMBOLS_LLVM_SYMBOLIZER, X_OK) != 0) {
    GTEST_SKIP() << "llvm-symbolizer is not installed (Debian package llvm)";
  }
  const FileID file{0x1234, 0x5678};
  size_t programs = 0;
  for (const std::string& program : Programs()) {
    SCOPED_TRACE(program);
    ++programs;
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
    size_t deep = 0, scoped = 0, mismatches = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      StackFrame ours = resolver.Resolve(FrameID{file, addresses[i]});
      std::vector<std::string> theirFunctions, theirFiles;
      std::vector<uint32_t> theirLines;
      for (auto it = reference[i].rbegin(); it != reference[i].rend(); ++it) {
        theirFunctions.push_back(it->function);
        theirFiles.push_back(it->file);
        theirLines.push_back(it->line);
        scoped += it->function.find("::") != std::string::npos;
      }
      std::vector<uint32_t> ourLines(ours.LineNumber.begin(), ours.LineNumber.end());
      const bool same = ours.FunctionName == theirFunctions && ours.FileName == theirFiles && ourLines == theirLines;
      if (!same && ++mismatches <= 5) {
        ADD_FAILURE() << std::hex << "0x" << addresses[i] << std::dec << "\n ours:   "
                      << ::testing::PrintToString(ours.FunctionName) << " " << ::testing::PrintToString(ours.FileName)
                      << " " << ::testing::PrintToString(ourLines) << "\n theirs: "
                      << ::testing::PrintToString(theirFunctions) << " " << ::testing::PrintToString(theirFiles) << " "
                      << ::testing::PrintToString(theirLines);
      }
      deep += reference[i].size() > 1;
    }
    EXPECT_EQ(mismatches, 0u) << "of " << addresses.size() << " addresses";
    EXPECT_GT(deep, 0u);
    if (program.find("scoped") != std::string::npos) {
      EXPECT_GT(scoped, 0u) << "no C++ scope was compared";
    }
  }
  EXPECT_GE(programs, 4u) << "a C and a C++ program from each compiler";
}

// A return pad lists the frames of its call, outermost first: what llvm-symbolizer reports for
// an address inside the call instruction.
TEST(DifferentialTest, ReturnPadsMatchLlvmSymbolizerAtTheirCall) {
  if (std::string(SYMBOLS_LLVM_SYMBOLIZER).empty() || ::access(SYMBOLS_LLVM_SYMBOLIZER, X_OK) != 0) {
    GTEST_SKIP() << "llvm-symbolizer is not installed (Debian package llvm)";
  }
  for (const std::string& program : Programs()) {
    SCOPED_TRACE(program);
    auto pads = testsupport::ReadDwarfReturnPads(program);
    ASSERT_TRUE(pads.ok()) << pads.error().Message();
    ASSERT_FALSE(pads->empty()) << "an optimised build with -g describes its calls";
    std::vector<uint64_t> calls;
    for (const auto& pad : *pads) calls.push_back(pad.address - 1);
    const auto reference = Reference(program, calls);
    ASSERT_EQ(reference.size(), calls.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < pads->size(); ++i) {
      const auto& pad = (*pads)[i];
      std::vector<std::string> functions, files;
      std::vector<uint32_t> lines;
      for (auto it = reference[i].rbegin(); it != reference[i].rend(); ++it) {
        functions.push_back(it->function);
        files.push_back(it->file);
        lines.push_back(it->line);
      }
      if ((pad.functions != functions || pad.files != files || pad.lines != lines) && ++mismatches <= 5) {
        ADD_FAILURE() << std::hex << "0x" << pad.address << std::dec << "\n ours:   "
                      << ::testing::PrintToString(pad.functions) << " " << ::testing::PrintToString(pad.files) << " "
                      << ::testing::PrintToString(pad.lines) << "\n theirs: " << ::testing::PrintToString(functions)
                      << " " << ::testing::PrintToString(files) << " " << ::testing::PrintToString(lines);
      }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << pads->size() << " return pads";
    // The file holds them as written.
    auto back = testsupport::WriteReturnPadsSymbfile(*pads);
    EXPECT_GT(back.size(), pads->size());
  }
}

}  // namespace
}  // namespace symbols
