#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KeyInfo.h"
#include "TLogStore.h"

// A key that stays the same across runs, and a second one for foreign stores.
KeyInfo FixedKey(uint8_t seed = 1);

// The 24-character id of record number n; ids of larger numbers sort later.
std::string IdOf(uint64_t n);
// Payload of record n: a JSON-like text of about size bytes that names n.
std::string PayloadOf(uint64_t n, size_t size);

struct Record {
  std::string id;
  std::string payload;
  int32_t kind = StoreFormat::kKindDocument;
  // Written in place of the payload's length when not 0, for records that claim too much.
  uint32_t claimed = 0;
  bool operator==(const Record& other) const {
    return id == other.id && payload == other.payload;
  }
};

// Collects what a walk hands out; stops (flag 1 or 2) once at the given count when asked.
struct Collector {
  std::vector<Record> records;
  size_t stopAt = 0;
  int32_t stopWith = 1;
  static StatusCode Callback(const uint8_t* payload, uint32_t length, const uint8_t* id,
                             int32_t* stop, void* userData);
};

// Store bytes made without the store code: plain OpenSSL and LZ4 one-shot calls, so a test can
// hold the store against an independent writer and reader of the format.
std::string EncodeStore(const std::vector<Record>& records, const KeyInfo& key,
                        uint32_t version = StoreFormat::kVersion);
// Decrypts every whole block (no padding taken off unless closed) and decompresses as far as the
// bytes go; records include filler.
std::vector<Record> DecodeStore(const std::string& file, const KeyInfo& key, bool closed);

void WriteFileBytes(const std::string& path, const std::string& bytes);
