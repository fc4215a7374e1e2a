#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Http.h"
#include "Identifiers.h"
#include "TrovexClient.h"

namespace symbolizer {

inline constexpr const char* kReturnPadsIndex = "profiling-returnpads-private";
inline constexpr int kMaxReturnPadsParts = 100;

struct ReturnPadsFile {
  std::chrono::system_clock::time_point created;
  symbols::FileID fileID;
  int32_t part = 0;
  int32_t parts = 0;
  std::shared_ptr<trovex::Body> input;
  uint64_t length = 0;
};

// One part as a Smile document, streamed: the prefix, the part's bytes as they come, the end.
class ReturnPadsReader : public trovex::Body {
 public:
  explicit ReturnPadsReader(ReturnPadsFile file);
  trovex::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  ReturnPadsFile rpf_;
  std::string prefix_;
  uint8_t status_ = 0;  // 0 prefix, 1 data, 2 end byte pending, 3 finished
  size_t pos_ = 0;
  uint64_t read_ = 0;
};

// The 16 identifier bytes and the part in ULEB128.
std::string encodeReturnPadsID(const symbols::FileID& file, int32_t part);
std::string ReturnPadsDocumentID(const symbols::FileID& file, int32_t part);

trovex::Error indexReturnPadsFile(TrovexClient& client, std::shared_ptr<trovex::Body> input, uint64_t length,
                                  const symbols::FileID& file, int32_t part, int32_t parts);
void removeReturnPadsFile(TrovexClient& client, const symbols::FileID& file, int32_t part);

struct FoundResult {
  bool found = false;
  symbols::Error error;
};
FoundResult indexReturnPadsPart(TrovexClient& client, const symbols::FileID& file, int32_t part);
// A stored part's Smile document: its Symbfile.data goes to the non-leaf writer.
symbols::Error decodeReturnPadsDocument(TrovexClient& client, const symbols::FileID& file, symbols::InputStream& in);
symbols::Error processReturnPads(TrovexClient& client, const symbols::FileID& file, symbols::InputStream& data);
// Parts 0, 1, … until one is missing; found when part 0 was there.
FoundResult indexPrivateReturnPads(TrovexClient& client, const std::string& id);

}  // namespace symbolizer
