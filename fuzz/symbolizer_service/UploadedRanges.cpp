// Stored and uploaded ranges from the input: what the check lets through never overlaps, at one
// depth, another uploaded range or a stored one other than the same document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UploadedRanges.h"

namespace {

struct Taken {
  uint64_t begin, end;
  uint32_t depth;
  bool privateIndex;
};

bool Overlap(const Taken& a, const Taken& b) {
  return a.depth == b.depth && a.begin < b.end && b.begin < a.end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  symbolizer::UploadedRanges ranges(4096);
  std::vector<Taken> stored, uploaded;
  bool refused = false;
  // 11 bytes a range: kind, depth, start (4 bytes, scaled), length (4 bytes, scaled), flag.
  for (size_t at = 0; at + 11 <= size && !refused; at += 11) {
    uint32_t start = 0, length = 0;
    std::memcpy(&start, data + at + 2, 4);
    std::memcpy(&length, data + at + 6, 4);
    const uint64_t base = uint64_t(start % 4096) * 8, len = uint64_t(length % 256);
    const uint32_t depth = data[at + 1] % 3;
    if (data[at] % 3 == 0 && uploaded.empty()) {
      const bool own = data[at + 10] & 1;
      if (ranges.AddStored(base, base + len, depth, own)) {
        refused = true;
      } else if (len) {
        stored.push_back({base, base + len, depth, own});
      }
      continue;
    }
    if (ranges.Add(base, len, depth)) {
      refused = true;
    } else {
      uploaded.push_back({base, base + len, depth, false});
    }
  }
  if (!refused && !ranges.CheckNoOverlap()) {
    for (size_t i = 0; i < uploaded.size(); ++i) {
      if (uploaded[i].begin == uploaded[i].end) continue;
      for (size_t j = i + 1; j < uploaded.size(); ++j) {
        if (uploaded[j].begin != uploaded[j].end && Overlap(uploaded[i], uploaded[j])) std::abort();
      }
      for (const auto& s : stored) {
        const bool sameDocument = s.privateIndex && s.begin == uploaded[i].begin;
        if (!sameDocument && Overlap(uploaded[i], s)) std::abort();
      }
    }
  }
  return 0;
}
