#include "Identifiers.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <random>

#include "Base64.h"
#include "Context.h"

namespace symbols {
namespace {

void PutBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t GetBE64(const char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint8_t(in[i]);
  return v;
}

void Hex16(char* out, uint64_t v, const char* digits) {
  for (int i = 15; i >= 0; --i) {
    out[i] = digits[v & 15];
    v >>= 4;
  }
}

// Parses 16 hex digits of either case; the error names the text as a number parser would.
Result<uint64_t> ParseHex16(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Error::New("strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax");
    v = v << 4 | uint64_t(d);
  }
  return v;
}

}  // namespace

void Hash128::Bytes(uint8_t out[16]) const {
  PutBE64(out, hi);
  PutBE64(out + 8, lo);
}

std::string Hash128::Bytes() const {
  std::string out(16, '\0');
  Bytes(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string Hash128::Base64() const {
  uint8_t raw[16];
  Bytes(raw);
  return symbols::Base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string Hash128::MarshalText() const {
  std::string out(32, '0');
  Hex16(out.data(), hi, "0123456789abcdef");
  Hex16(out.data() + 16, lo, "0123456789abcdef");
  return out;
}

std::string Hash128::MarshalJSON() const {
  std::string out(34, '"');
  Hex16(out.data() + 1, hi, "0123456789abcdef");
  Hex16(out.data() + 17, lo, "0123456789abcdef");
  return out;
}

std::string Hash128::Format(char verb, bool alternate) const {
  char buf[96];
  switch (verb) {
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      std::snprintf(buf, sizeof buf, upper ? "%s%" PRIX64 : "%s%" PRIx64, alternate ? "0x" : "", hi);
      std::string out(buf);
      std::string low(16, '0');
      Hex16(low.data(), lo, upper ? "0123456789ABCDEF" : "0123456789abcdef");
      return out + low;
    }
    case 'v':
      if (alternate) return Format('x', true);
      [[fallthrough]];
    case 'd':
      std::snprintf(buf, sizeof buf, "{%" PRIu64 " %" PRIu64 "}", hi, lo);
      return buf;
    default:
      std::snprintf(buf, sizeof buf, "{%%!%c(uint64=%" PRIu64 ") %%!%c(uint64=%" PRIu64 ")}", verb, hi,
                    verb, lo);
      return buf;
  }
}

Result<Hash128> New128FromBytes(std::string_view bytes) {
  if (bytes.size() != 16) return Error::New("invalid length for bytes: " + std::to_string(bytes.size()));
  return Hash128{GetBE64(bytes.data()), GetBE64(bytes.data() + 8)};
}

Result<Hash128> New128FromString(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  std::string rest;
  rest.reserve(text.size());
  for (char c : text) {
    if (c != '-') rest.push_back(c);
  }
  if (rest.size() != 32) {
    return Error::New("invalid length for string '" + rest + "': " + std::to_string(rest.size()));
  }
  auto hi = ParseHex16(std::string_view(rest).substr(0, 16));
  if (!hi.ok()) return hi.error();
  auto lo = ParseHex16(std::string_view(rest).substr(16));
  if (!lo.ok()) return lo.error();
  return Hash128{*hi, *lo};
}

Result<Hash128> UnmarshalText(std::string_view text) { return New128FromString(text); }

Result<Hash128> UnmarshalJSON(std::string_view bytes) {
  if (bytes.size() != 34) return Error::New("invalid length for bytes: " + std::to_string(bytes.size()));
  return New128FromString(bytes.substr(1, 32));
}

Result<FileID> FileIDFromBytes(const char* data, size_t size) {
  if (data == nullptr) return FileID{};
  return New128FromBytes(std::string_view(data, size));
}

Result<FileID> FileIDFromBase64(std::string_view text) {
  std::string raw;
  std::string error;
  if (!DecodeBase64(text, raw, &error, Base64Alphabet::Url) &&
      !DecodeBase64(text, raw, &error, Base64Alphabet::Standard)) {
    return Error::New("failed to decode to fileID " + std::string(text) + ": " + error);
  }
  if (raw.size() != 16) {
    return Error::New("unexpected input size (expected 16 bytes): " + std::to_string(raw.size()));
  }
  return New128FromBytes(raw);
}

void FrameID::Bytes(uint8_t out[24]) const {
  fileID.Bytes(out);
  PutBE64(out + 16, addressOrLineno);
}

std::string FrameID::String() const {
  uint8_t raw[24];
  Bytes(raw);
  return symbols::Base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

Result<FrameID> NewFrameIDFromBytes(std::string_view bytes) {
  if (bytes.size() != 24) {
    return Error::New("unexpected frameID size (expected 24 bytes): " + std::to_string(bytes.size()));
  }
  auto file = FileIDFromBytes(bytes.data(), 16);
  if (!file.ok()) return Error::Flatten(file.error(), "failed to create fileID from bytes: ");
  return FrameID{*file, GetBE64(bytes.data() + 16)};
}

Result<FrameID> NewFrameIDFromString(std::string_view text) {
  std::string raw;
  std::string error;
  if (!DecodeBase64(text, raw, &error, Base64Alphabet::Url)) {
    return Error::New("failed to decode frameID " + std::string(text) + ": " + error);
  }
  return NewFrameIDFromBytes(raw);
}

const std::map<InterpreterType, std::string>& InterpreterTypeNames() {
  static const std::map<InterpreterType, std::string> names = {
      {0, "unknown"}, {1, "cpython"}, {2, "php"},  {3, "native"}, {4, "kernel"},  {5, "jvm"},
      {6, "ruby"},    {7, "perl"},    {8, "v8js"}, {9, "php"},    {10, "dotnet"}, {256, "apm-integration"}};
  return names;
}

const std::map<std::string, InterpreterType>& InterpreterTypeByName() {
  static const std::map<std::string, InterpreterType> byName = [] {
    std::map<std::string, InterpreterType> m;
    for (const auto& [kind, name] : InterpreterTypeNames()) {
      if (kind != 9) m.emplace(name, kind);
    }
    return m;
  }();
  return byName;
}

std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds base, double jitter) {
  if (jitter < 0 || jitter > 1) {
    std::fprintf(stderr, "Jitter (%f) out of range [0..1].\n", jitter);
    return base;
  }
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t bits;
  {
    std::lock_guard lock(mutex);
    bits = generator();
  }
  double r = double(bits & ((uint64_t(1) << 53) - 1)) * 0x1p-53;
  double a = 1 + jitter;
  double b = jitter + jitter;
  return std::chrono::nanoseconds(int64_t(double(base.count()) * (a - b * r)));
}

Error SleepWithJitterAndContext(const std::shared_ptr<trovex::Context>& ctx,
                                std::chrono::nanoseconds base, double jitter) {
  auto err = ctx->WaitFor(AddJitter(base, jitter));
  if (!err) return {};
  return Error::New(err.Message(), err.Is(trovex::ErrorKind::Canceled) ? ErrorKind::Canceled : ErrorKind::Other);
}

}  // namespace symbols
