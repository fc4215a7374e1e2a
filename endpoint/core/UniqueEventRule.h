#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One deduplication rule of the policy: at most `limit` events alike in `fields` within the
// last `history` ones. The key tells rules apart: SHA-256 of the field names joined by "||".
struct UniqueEventRule {
  uint64_t limit = 0;
  uint64_t history = 0;
  std::vector<std::string> fields;
  std::array<uint8_t, 32> key{};
};
