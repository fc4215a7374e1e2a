#include "Base64.h"

namespace symbols {
namespace {

constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

size_t Base64Length(size_t size) { return size / 3 * 4 + (size % 3 * 8 + 5) / 6; }

void AppendBase64(std::string& out, const uint8_t* data, size_t size, Base64Alphabet alphabet) {
  size_t at = out.size();
  out.resize(at + Base64Length(size));
  EncodeBase64To(out.data() + at, data, size, alphabet);
}

void EncodeBase64To(char* o, const uint8_t* data, size_t size, Base64Alphabet alphabet) {
  const char* table = alphabet == Base64Alphabet::Url ? kUrl : kStd;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *o++ = table[v >> 18];
    *o++ = table[(v >> 12) & 63];
    *o++ = table[(v >> 6) & 63];
    *o++ = table[v & 63];
  }
  size_t rest = size - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    *o++ = table[v >> 18];
    *o++ = table[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    *o++ = table[v >> 18];
    *o++ = table[(v >> 12) & 63];
    *o++ = table[(v >> 6) & 63];
  }
}

std::string Base64(std::string_view data, Base64Alphabet alphabet) {
  std::string out;
  AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size(), alphabet);
  return out;
}

namespace {

struct DecodeTable {
  uint8_t value[256];
  constexpr explicit DecodeTable(const char* alphabet) : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0xFF;
    for (int i = 0; i < 64; ++i) value[uint8_t(alphabet[i])] = uint8_t(i);
  }
};
constexpr DecodeTable kUrlTable(kUrl);
constexpr DecodeTable kStdTable(kStd);

}  // namespace

bool DecodeBase64(std::string_view text, std::string& out, std::string* error, Base64Alphabet alphabet) {
  const uint8_t* table = alphabet == Base64Alphabet::Url ? kUrlTable.value : kStdTable.value;
  const size_t n = text.size();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  auto fail = [&](size_t at) {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    out.clear();
    return false;
  };
  out.resize(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      for (size_t k = i; k < i + 4; ++k) {
        if (table[in[k]] == 0xFF) return fail(k);
      }
    }
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *o++ = uint8_t(v >> 16);
    *o++ = uint8_t(v >> 8);
    *o++ = uint8_t(v);
  }
  const size_t rest = n - i;
  if (rest == 1) return fail(i);
  if (rest > 0) {
    uint32_t v = 0;
    for (size_t k = i; k < n; ++k) {
      if (table[in[k]] == 0xFF) return fail(k);
      v = v << 6 | table[in[k]];
    }
    if (rest == 2) {
      *o++ = uint8_t(v >> 4);
    } else {
      *o++ = uint8_t(v >> 10);
      *o++ = uint8_t(v >> 2);
    }
  }
  return true;
}

}  // namespace symbols
