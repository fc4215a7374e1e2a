#include "support/StoreFiles.h"

#include <lz4frame.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

KeyInfo FixedKey(uint8_t seed) {
  KeyInfo key;
  for (int i = 0; i < 32; ++i) key.key[i] = static_cast<uint8_t>(seed + i);
  for (int i = 0; i < 16; ++i) key.iv[i] = static_cast<uint8_t>(0xA0 + seed + i);
  key.hostId = "host";
  return key;
}

std::string IdOf(uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "AAAAAAAA%016llu", static_cast<unsigned long long>(n));
  return text;
}

std::string PayloadOf(uint64_t n, size_t size) {
  std::string text = "{\"event\":{\"sequence\":" + std::to_string(n) + "},\"process\":{\"args\":\"";
  while (text.size() + 3 < size) text += static_cast<char>('a' + (n + text.size()) % 26);
  return text + "\"}}";
}

StatusCode Collector::Callback(const uint8_t* payload, uint32_t length, const uint8_t* id,
                               int32_t* stop, void* userData) {
  auto* self = static_cast<Collector*>(userData);
  self->records.push_back({std::string(reinterpret_cast<const char*>(id), 24),
                           std::string(reinterpret_cast<const char*>(payload), length)});
  if (self->stopAt != 0 && self->records.size() == self->stopAt) {
    *stop = self->stopWith;
    self->stopAt = 0;
  }
  return StatusCode::Success;
}

namespace {

std::string Cipher(const std::string& plain, const KeyInfo& key, bool encrypt, bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.key, key.iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                   reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  if (EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &m) != 1) m = 0;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

void Put32(std::string& out, uint32_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>(value >> (8 * (bigEndian ? 3 - i : i)));
}

}  // namespace

std::string EncodeStore(const std::vector<Record>& records, const KeyInfo& key, uint32_t version) {
  std::string stream;
  for (const Record& record : records) {
    Put32(stream, record.claimed ? record.claimed : static_cast<uint32_t>(record.payload.size()), true);
    Put32(stream, static_cast<uint32_t>(record.kind), false);
    stream.append(8, '\0');
    std::string id = record.id;
    id.resize(24, '\0');
    stream += id + record.payload;
  }
  LZ4F_preferences_t preferences = LZ4F_INIT_PREFERENCES;
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;
  preferences.frameInfo.blockMode = LZ4F_blockLinked;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  std::string compressed(LZ4F_compressFrameBound(stream.size(), &preferences), '\0');
  const size_t size = LZ4F_compressFrame(compressed.data(), compressed.size(), stream.data(),
                                         stream.size(), &preferences);
  if (LZ4F_isError(size)) throw std::runtime_error("lz4");
  compressed.resize(size);
  std::string file = "ODUC";
  Put32(file, version, false);
  file.append(8, '\0');
  return file + Cipher(compressed, key, true, true);
}

std::vector<Record> DecodeStore(const std::string& file, const KeyInfo& key, bool closed) {
  std::string body = file.substr(16);
  body.resize(body.size() / 16 * 16);
  std::string compressed = Cipher(body, key, false, false);
  if (closed && !compressed.empty()) compressed.resize(compressed.size() - static_cast<uint8_t>(compressed.back()));
  LZ4F_dctx* dctx = nullptr;
  LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  std::string stream;
  size_t at = 0;
  std::vector<char> out(1 << 20);
  while (at < compressed.size()) {
    size_t outSize = out.size(), inSize = compressed.size() - at;
    const size_t rc = LZ4F_decompress(dctx, out.data(), &outSize, compressed.data() + at, &inSize, nullptr);
    if (LZ4F_isError(rc)) break;
    stream.append(out.data(), outSize);
    at += inSize;
    if (inSize == 0 && outSize == 0) break;
  }
  LZ4F_freeDecompressionContext(dctx);
  std::vector<Record> records;
  size_t pos = 0;
  while (pos + 40 <= stream.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + pos);
    const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (pos + 40 + length > stream.size()) break;
    Record record;
    record.kind = static_cast<int32_t>(uint32_t{p[4]} | (uint32_t{p[5]} << 8) | (uint32_t{p[6]} << 16) |
                                       (uint32_t{p[7]} << 24));
    record.id = stream.substr(pos + 16, 24);
    record.payload = stream.substr(pos + 40, length);
    records.push_back(record);
    pos += 40 + length;
  }
  return records;
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
