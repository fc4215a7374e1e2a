// The store reader over damaged or hostile files. Bytes that begin with 'O' are the whole file;
// otherwise the first byte chooses padding (odd) or none and the rest is the compressed stream of
// a store under the fixed key, encrypted here, so the fuzzer reaches the decompression and the record splitting. Each file is
// walked at once and again one record per resumed pass; both must hand out the same records.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CryptoStream.h"
#include "TLogStore.h"

namespace {

KeyInfo Key() {
  KeyInfo key;
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(1 + i);
  for (int i = 0; i < 16; ++i) key.iv[i] = static_cast<uint8_t>(0xA1 + i);
  return key;
}

struct Seen {
  std::vector<std::string> records;
  bool stopEach = false;
};

StatusCode Take(const uint8_t* payload, uint32_t length, const uint8_t* id, int32_t* stop,
                void* userData) {
  if (length == 0 || length > StoreFormat::kMaxPayload) abort();
  auto* seen = static_cast<Seen*>(userData);
  std::string record(reinterpret_cast<const char*>(id), StoreFormat::kIdSize);
  record.append(reinterpret_cast<const char*>(payload), length);
  // A resumed pass begins with the record that stopped the one before.
  if (seen->stopEach && !seen->records.empty() && seen->records.back() == record) return 0;
  seen->records.push_back(std::move(record));
  if (seen->stopEach) *stop = 1;
  return StatusCode::Success;
}

std::string MakeFile(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] == 'O') return std::string(reinterpret_cast<const char*>(data), size);
  const KeyInfo key = Key();
  CryptoStream stream;
  CryptoBuffer out;
  stream.Init(key);
  if (size > 1) stream.Encrypt(data + 1, size - 1, out);
  if (data[0] % 2 == 1) stream.Finalize(out);
  std::string file("ODUC\x00\x02\x00\x00", 8);
  file.append(8, '\0');
  return file + std::string(reinterpret_cast<const char*>(out.data.data()), out.used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz-store-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  const std::string file = MakeFile(data, size);
  Seen whole, stepwise;
  stepwise.stopEach = true;
  for (Seen* seen : {&whole, &stepwise}) {
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return 0;
    fwrite(file.data(), 1, file.size(), out);
    fclose(out);
    TLogStore store;
    if (store.Open(path, Key(), true) != StatusCode::Success) return 0;
    if (!seen->stopEach) {
      store.ForEachRecord(Take, seen);
      continue;
    }
    for (size_t passes = 0; passes <= whole.records.size() + 1; ++passes)
      if (store.ResumeRecords(Take, seen) != StatusCode::Completed) break;
  }
  if (whole.records != stepwise.records) abort();
  return 0;
}
