#include "Base64.h"

namespace symbols {
namespace {

const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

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

bool DecodeBase64(std::string_view text, std::string& out, std::string* error,
                  Base64Alphabet alphabet) {
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Value(text[i], alphabet);
    if (v < 0) {
      if (error) *error = "illegal base64 data at input byte " + std::to_string(i);
      return false;
    }
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  if (text.size() % 4 == 1) {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(text.size() - 1);
    return false;
  }
  return true;
}

}  // namespace symbols
