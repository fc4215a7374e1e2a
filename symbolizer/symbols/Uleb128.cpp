#include "Uleb128.h"

#include "Base64.h"

namespace symbols::uleb128 {
namespace {

const Error& InvalidEncoding() {
  static const Error e = Error::New("invalid ULEB128 encoding");
  return e;
}

}  // namespace

void Encode(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(char(b));
  } while (v != 0);
}

std::string& EncodeArrayBase64(std::string& buffer, const uint32_t* values, size_t count) {
  // Typical line tables fit the fixed area; longer ones move to the heap once.
  uint8_t fixed[320];
  std::string grown;
  size_t used = 0;
  bool big = false;
  auto put = [&](uint8_t b) {
    if (!big) {
      if (used < sizeof fixed) {
        fixed[used++] = b;
        return;
      }
      grown.assign(reinterpret_cast<const char*>(fixed), used);
      big = true;
    }
    grown.push_back(char(b));
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = values[i];
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      if (v != 0) b |= 0x80;
      put(b);
    } while (v != 0);
  }
  buffer.clear();
  if (big) {
    AppendBase64(buffer, reinterpret_cast<const uint8_t*>(grown.data()), grown.size());
  } else {
    AppendBase64(buffer, fixed, used);
  }
  return buffer;
}

std::string& EncodeArrayBase64(std::string& buffer, const std::vector<uint32_t>& values) {
  return EncodeArrayBase64(buffer, values.data(), values.size());
}

size_t DecodeArrayInto(std::string_view bytes, std::vector<uint64_t>& values, Error& error) {
  values.clear();
  size_t at = 0;
  while (at < bytes.size()) {
    uint64_t value = 0;
    unsigned shift = 0;
    size_t count = 0;
    for (;;) {
      if (count == 10) {
        error = InvalidEncoding();
        return at;
      }
      if (at == bytes.size()) {
        error = count == 0 ? Error::EndOfStream() : Error::UnexpectedEnd();
        return at;
      }
      uint8_t b = uint8_t(bytes[at++]);
      ++count;
      if (shift < 64) value |= uint64_t(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    values.push_back(value);
  }
  return at;
}

DecodeResult DecodeArray(std::string_view bytes) {
  DecodeResult r;
  r.consumed = DecodeArrayInto(bytes, r.values, r.error);
  return r;
}

ReadResult DecodeFromReader(InputStream& in) {
  ReadResult r;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    auto n = in.Read(&b, 1);
    if (!n.ok()) {
      r.error = n.error();
      return r;
    }
    if (*n == 0) {
      r.error = i == 0 ? Error::EndOfStream() : Error::UnexpectedEnd();
      return r;
    }
    if (7 * i < 32) r.value |= uint32_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return r;
  }
  r.error = InvalidEncoding();
  return r;
}

}  // namespace symbols::uleb128
