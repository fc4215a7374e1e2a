#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Error.h"
#include "Identifiers.h"

namespace symbolizer {

struct TrovexClient;

// What a range upload keeps to check its ranges and to undo itself: one span per range, its own
// and those already stored for the file, all within the memory the upload may take.
class UploadedRanges {
 public:
  struct Span {
    uint64_t begin, end;
    uint32_t depth;
    bool stored;  // uploaded: its document was in the private index before; stored: it is in that index
  };
  static constexpr uint64_t kSpanBytes = sizeof(Span);

  explicit UploadedRanges(uint64_t budgetBytes) : budget_(budgetBytes) {}

  // A range stored before the upload, in the private index or another one.
  symbols::Error AddStored(uint64_t begin, uint64_t end, uint32_t depth, bool privateIndex);
  // One uploaded range, before its document is written: refused when it overlaps a stored one of
  // its depth or when the upload holds more ranges than its memory allows.
  symbols::Error Add(uint64_t base, uint64_t length, uint32_t depth);
  // The uploaded ranges among themselves, once all are in.
  symbols::Error CheckNoOverlap();

  // True when a refusal was for the memory.
  bool TooLarge() const { return tooLarge_; }
  size_t Count() const { return uploaded_.size(); }
  // Start and depth of every uploaded range whose document the upload may have created.
  void ForEachWritten(const std::function<void(uint64_t start, uint32_t depth)>& f) const;

 private:
  bool Grow(std::vector<Span>& spans, uint64_t bytesEach);
  // Sorts the stored spans and notes, at each, the furthest end of its depth so far.
  void Prepare();

  uint64_t budget_;
  bool tooLarge_ = false;
  bool prepared_ = false;
  std::vector<Span> stored_, uploaded_;
  std::vector<uint64_t> reach_;  // one per stored span
};

// Fills in the ranges stored for the file in the private and the global range index; an index
// that does not exist holds none.
symbols::Error LoadStoredRanges(TrovexClient& client, const symbols::FileID& file, UploadedRanges& ranges);

// Deletes the documents the upload may have created; the number that could not be deleted.
uint64_t UndoUploadedRanges(TrovexClient& client, const symbols::FileID& file, const UploadedRanges& ranges,
                            const std::function<void(uint64_t removed)>& progress = {});

}  // namespace symbolizer
