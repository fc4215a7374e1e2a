#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AlertBuilders.h"
#include "Event.h"
#include "ProcFile.h"
#include "StatusCode.h"
#include "YaraLib.h"

class Buffer;
namespace Value {
class Map;
}

// Where the bytes of one read lie in the process.
struct MemoryRegionInfo {
  uint64_t address = 0;
  uint64_t regionStart = 0;
  uint64_t regionSize = 0;
  std::string regionKind;
  uint64_t mappingStart = 0;
  uint64_t mappingSize = 0;
  std::string mappingFlags;
  std::string mappedPath;
};

// One process scan, from the worker through the reader to the alert steps.
struct MemoryScanContext {
  bool diagnostic = false;
  bool production = false;
  std::shared_ptr<Event> event;
  YaraMatches diagnosticMatches;
  YaraMatches productionMatches;
  YaraRuleSetKey key;
  std::shared_ptr<Value::Map> diagnosticRegion;
  std::shared_ptr<Value::Map> productionRegion;
  AlertBuilders steps;
  bool prevention = false;
  std::shared_ptr<Value::Map> zivededi;
  // Read in chunks, scanned or not; for tests and the benchmark.
  uint64_t chunksRead = 0;
  uint64_t bytesRead = 0;
  uint64_t lastChunkAddress = 0;
};

// The executable memory of one process worth reading: regions in address order from its
// smaps, bytes from its mem file.
class MemoryReader {
 public:
  explicit MemoryReader(int32_t pid, bool sharedDirty);
  virtual ~MemoryReader();
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;

  // Fills length bytes of buffer from address; a short read cuts the buffer to what was read.
  virtual StatusCode Read(Buffer* buffer, uint64_t address, uint64_t length,
                          MemoryRegionInfo& info);
  // 0 with the next region, Completed when there is none.
  virtual StatusCode NextRegion(uint64_t& start, uint64_t& size);
  virtual void Finish();

  const std::string& CurrentKind() const { return kind_; }

 private:
  const int32_t pid_;
  const bool sharedDirty_;
  bool finished_ = false;
  bool stopped_ = false;
  uint64_t cursor_ = 0;
  uint64_t regionStart_ = 0;
  uint64_t regionSize_ = 0;
  std::vector<ProcFile::MemoryRegion> entries_;
  std::string kind_;
  bool loaded_ = false;
  int memFd_ = -1;
};

// Cuts the current region into chunks of at most 32 MiB that overlap by 32 KiB.
class MemoryIterator {
 public:
  static constexpr uint64_t kChunkSize = 33554432;
  static constexpr uint64_t kOverlap = 32768;

  explicit MemoryIterator(std::unique_ptr<MemoryReader> reader) : reader_(std::move(reader)) {}

  // A new buffer with the next chunk; -2 when buffer is already set, -4 without a reader.
  StatusCode NextBuffer(std::shared_ptr<Buffer>& buffer, MemoryRegionInfo& info);

  // Hands a chunk's buffer back once nothing else holds it; the next chunk reuses its pages
  // instead of faulting in 32 MiB anew.
  void Recycle(std::shared_ptr<Buffer>& buffer);

  MemoryReader* Reader() { return reader_.get(); }
  bool finished = false;
  uint64_t address = 0;
  uint64_t remaining = 0;
  uint64_t chunkSize = kChunkSize;
  uint64_t overlap = kOverlap;

 private:
  std::unique_ptr<MemoryReader> reader_;
  std::shared_ptr<Buffer> spare_;
};

namespace MemoryScan {

// Scans the process of the context's event; the outcome is what the context holds.
void ScanProcess(MemoryScanContext& context);
// The region document of one rule set, from the chunk of its first match.
StatusCode AddRegionDetails(MemoryScanContext& context, const std::shared_ptr<Buffer>& buffer,
                            const MemoryRegionInfo& info, bool production);
// The memory alert step.
StatusCode BuildAlert(MemoryScanContext& context, Value::Map* alert, bool production);

}  // namespace MemoryScan
