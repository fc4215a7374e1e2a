#include "CanonicalizePem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "TraceStatus.h"

namespace {

struct PemKind {
  const char* label;
  bool foundAnywhere;
};

// In the order in which they are tried.
constexpr PemKind kKinds[] = {
    {"CERTIFICATE", true},  {"RSA PRIVATE KEY", true}, {"EC PRIVATE KEY", true},
    {"PUBLIC KEY", false},  {"PRIVATE KEY", false},    {"ENCRYPTED PRIVATE KEY", false},
};

std::string WithoutSpaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// Wipes on every path: the working text may hold a private key.
class WipedString {
 public:
  std::string text;
  ~WipedString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

namespace CanonicalizePem {

StatusCode CollectBlocks(const std::string& compacted, const std::string& compactBegin,
                         const std::string& compactEnd, const std::string& beginLine,
                         const std::string& endLine, std::vector<std::string>& blocks) {
  std::vector<std::string> found;
  size_t position = 0;
  while (true) {
    const size_t begin = compacted.find(compactBegin, position);
    if (begin == std::string::npos) break;
    const size_t bodyStart = begin + compactBegin.size();
    const size_t end = compacted.find(compactEnd, bodyStart);
    if (end == std::string::npos) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    std::string block = beginLine;
    for (size_t i = bodyStart; i < end; i += 64) {
      block.append(compacted, i, std::min<size_t>(64, end - i));
      block += '\n';
    }
    block += endLine;
    found.push_back(std::move(block));
    position = end + compactEnd.size();
  }
  blocks = std::move(found);
  return StatusCode::Success;
}

StatusCode SplitBlocks(const std::string& input, std::vector<std::string>& blocks) {
  StatusCode status = StatusCode::Success;
  WipedString work;
  for (char c : input) {
    if (c == '\0') break;
    if (c != '\'' && c != '"') work.text += c;
  }
  if (work.text.empty()) {
    status = StatusCode::InvalidInput;
  } else {
    size_t kept = 0;
    for (char c : work.text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') work.text[kept++] = c;
    }
    OPENSSL_cleanse(work.text.data() + kept, work.text.size() - kept);
    work.text.resize(kept);

    status = StatusCode::InvalidPem;
    for (const PemKind& kind : kKinds) {
      const std::string beginLine = std::string("-----BEGIN ") + kind.label + "-----\n";
      const std::string endLine = std::string("-----END ") + kind.label + "-----\n";
      const std::string compactBegin = WithoutSpaces(beginLine.substr(0, beginLine.size() - 1));
      const std::string compactEnd = WithoutSpaces(endLine.substr(0, endLine.size() - 1));
      const size_t at = work.text.find(compactBegin);
      const bool matches = kind.foundAnywhere ? at != std::string::npos : at == 0;
      if (!matches) continue;
      std::vector<std::string> found;
      status = CollectBlocks(work.text, compactBegin, compactEnd, beginLine, endLine, found);
      if (status == StatusCode::Success) blocks = std::move(found);
      break;
    }
  }
  if (status != StatusCode::Success) {
    if (!input.empty()) NV_LOG(LogDebug, "Failed to parse PEM: %s", StatusCode::GetName(status));
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode Canonicalize(const std::string& input, std::string& output) {
  if (input.empty()) NV_RETURN_TRACED(StatusCode::InvalidPem);
  std::vector<std::string> blocks;
  const StatusCode status = SplitBlocks(input, blocks);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string joined;
  for (const std::string& block : blocks) joined += block;
  output = std::move(joined);
  return StatusCode::Success;
}

}  // namespace CanonicalizePem
