#include "Smile.h"

#include <algorithm>
#include <cstdio>

namespace symbols::smile {
namespace {

Error Mode(const char* what, uint8_t token) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "failed %s mode %02x", what, token);
  return Error::New(buf);
}

}  // namespace

uint64_t ZigzagEncode(int64_t n) { return (uint64_t(n) << 1) ^ uint64_t(n >> 63); }
int64_t ZigzagDecode(uint64_t u) { return int64_t((u >> 1) ^ (0 - (u & 1))); }

void Encoder::Header() { buf_.append("\x3A\x29\x0A\x05", 4); }

void Encoder::Name(std::string_view key) {
  if (key.empty()) {
    buf_.push_back(char(0x20));
  } else if (key.size() <= 64) {
    buf_.push_back(char(0x7F + key.size()));
    buf_.append(key);
  } else {
    buf_.push_back(char(0xBF));
    buf_.append(key.substr(0, 61));
    buf_.append("...");
  }
}

void Encoder::TextASCII(std::string_view key, std::string_view text) {
  Name(key);
  if (text.empty()) {
    buf_.push_back(char(0x20));
  } else if (text.size() <= 64) {
    buf_.push_back(char(0x3F + text.size()));
    buf_.append(text);
  } else {
    buf_.push_back(char(0xE0));
    buf_.append(text);
    buf_.push_back(char(0xFC));
  }
}

void Encoder::Int32(std::string_view key, int32_t n) {
  Name(key);
  EncodeInt32(n);
}

void Encoder::Int64(std::string_view key, int64_t n) {
  Name(key);
  EncodeInt64(n);
}

void Encoder::Binary(std::string_view key, std::string_view bytes) {
  Name(key);
  PrefixBinaryRaw();
  EncodePositiveVInt(bytes.size());
  buf_.append(bytes);
}

void Encoder::EncodeInt32(int32_t n) {
  uint64_t zz = ZigzagEncode(n);
  if (zz < 32) {
    buf_.push_back(char(0xC0 + zz));
    return;
  }
  buf_.push_back(char(0x24));
  EncodePositiveVInt(zz);
}

void Encoder::EncodeInt64(int64_t n) {
  if (n >= INT32_MIN && n <= INT32_MAX) {
    EncodeInt32(int32_t(n));
    return;
  }
  uint64_t zz = ZigzagEncode(n);
  buf_.push_back(char(0x25));
  bool started = false;
  for (int shift : {62, 55, 48, 41, 34}) {
    if (started || (zz >> shift) != 0) {
      started = true;
      buf_.push_back(char((zz >> shift) & 0x7F));
    }
  }
  for (int shift : {27, 20, 13, 6}) buf_.push_back(char((zz >> shift) & 0x7F));
  buf_.push_back(char(0x80 | (zz & 0x3F)));
}

void Encoder::EncodePositiveVInt(uint64_t n) {
  int groups;  // 7-bit groups before the last 6 bits
  if (n < 64) groups = 0;
  else if (n < 8192) groups = 1;
  else if (n < (1u << 20)) groups = 2;
  else if (n < (1u << 27)) groups = 3;
  else groups = 4;
  for (int g = groups; g >= 1; --g) {
    int shift = 6 + 7 * (g - 1);
    buf_.push_back(char(g == 4 ? (n >> shift) : ((n >> shift) & 0x7F)));
  }
  buf_.push_back(char(0x80 | (n & 0x3F)));
}

// The bytes of one raw binary value, read straight from the decoder's input.
class Decoder::Limited : public InputStream {
 public:
  Limited(InputStream& in, uint64_t remaining) : in_(in), remaining_(remaining) {}
  Result<size_t> Read(uint8_t* buffer, size_t size) override {
    if (remaining_ == 0) return size_t{0};
    auto n = in_.Read(buffer, size_t(std::min<uint64_t>(size, remaining_)));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::UnexpectedEnd();
    remaining_ -= *n;
    return *n;
  }
  Error Drain() {
    uint8_t sink[4096];
    while (remaining_ > 0) {
      auto n = Read(sink, sizeof sink);
      if (!n.ok()) return n.error();
    }
    return {};
  }

 private:
  InputStream& in_;
  uint64_t remaining_;
};

Decoder::Decoder(InputStream& in, DecoderLimits limits) : in_(in), limits_(limits) { names_.reserve(64); }

Error Decoder::ReadByte(uint8_t& b) {
  auto err = ReadFull(in_, &b, 1);
  return err.Is(ErrorKind::EndOfStream) ? Error::UnexpectedEnd() : err;
}

Error Decoder::Decode(const Callback& callback) {
  uint8_t header[4];
  size_t got = 0;
  while (got < sizeof header) {
    auto n = in_.Read(header + got, sizeof header - got);
    if (!n.ok()) return Error::Wrap(n.error(), "incomplete SMILE header: ");
    if (*n == 0) return Error::New("incomplete SMILE header");
    got += *n;
  }
  if (header[0] != 0x3A || header[1] != 0x29 || header[2] != 0x0A) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "wrong SMILE header %02x %02x %02x", header[0], header[1], header[2]);
    return Error::New(buf);
  }
  uint8_t token;
  Error err = ReadByte(token);
  Value top;
  if (!err) err = ParseValue(token, "", top, callback);
  if (err) return Error::Wrap(err, "failed to parse SMILE: ");
  return {};
}

Error Decoder::ReadVarUInt(uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    if (auto err = ReadByte(b)) return err;
    if (b & 0x80) {
      value = value * 64 + (b & 0x3F);
      return {};
    }
    value = value * 128 + b;
  }
  return Error::New("VInt longer than 10 bytes");
}

Error Decoder::Enter() {
  if (depth_ >= limits_.maxDepth) return Error::New("nesting deeper than " + std::to_string(limits_.maxDepth));
  ++depth_;
  return {};
}

Error Decoder::ParseValue(uint8_t token, std::string_view key, Value& out, const Callback& cb) {
  out = Value{};
  if (token == 0x20) {
    out.kind = Value::Kind::Text;
  } else if (token == 0x21) {
    out.kind = Value::Kind::Null;
  } else if (token == 0x22 || token == 0x23) {
    out.kind = Value::Kind::Bool;
    out.boolean = token == 0x23;
  } else if (token == 0x24 || token == 0x25) {
    uint64_t u;
    if (auto err = ReadVarUInt(u)) return err;
    out.kind = Value::Kind::Int;
    out.integer = ZigzagDecode(u);
  } else if (token >= 0xC0 && token <= 0xDF) {
    out.kind = Value::Kind::Int;
    out.integer = int8_t(ZigzagDecode(token & 0x1F));
  } else if (token >= 0x40 && token <= 0x7F) {
    size_t length = (token & 0x1F) + (token < 0x60 ? 1 : 33);
    out.kind = Value::Kind::Text;
    out.text.resize(length);
    auto err = ReadFull(in_, reinterpret_cast<uint8_t*>(out.text.data()), length);
    if (err) return err.Is(ErrorKind::EndOfStream) ? Error::UnexpectedEnd() : err;
  } else if (token == 0xE0) {
    out.kind = Value::Kind::Bytes;
    for (;;) {
      uint8_t b;
      if (auto err = ReadByte(b)) return err;
      if (b == 0xFC) break;
      if (out.text.size() >= limits_.maxLongText) {
        return Error::New("long text exceeds " + std::to_string(limits_.maxLongText) + " bytes");
      }
      out.text.push_back(char(b));
    }
  } else if (token == 0xFA) {
    return ParseObject(key, cb);
  } else if (token == 0xF8) {
    return ParseArray(key, cb);
  } else {
    return Mode("parseValue", token);
  }
  return {};
}

// One member or element: raw binary goes to the callback as a stream, drained afterwards.
Error Decoder::Element(uint8_t token, const std::string& key, const Callback& cb) {
  if (token == 0xFD) {
    uint64_t length;
    if (auto err = ReadVarUInt(length)) return err;
    Limited bytes(in_, length);
    Value v;
    v.kind = Value::Kind::Stream;
    v.stream = &bytes;
    if (auto err = cb(key, v)) return err;
    return bytes.Drain();
  }
  Value v;
  if (auto err = ParseValue(token, key, v, cb)) return err;
  return cb(key, v);
}

Error Decoder::ParseKey(bool& end, std::string& key) {
  end = false;
  uint8_t b;
  if (auto err = ReadByte(b)) return err;
  if (b >= 0x40 && b <= 0x7F) {
    size_t index = b - 0x40;
    key = index < names_.size() ? names_[index] : std::string();
  } else if (b >= 0x80 && b <= 0xBF) {
    key.resize((b & 0x3F) + 1);
    auto err = ReadFull(in_, reinterpret_cast<uint8_t*>(key.data()), key.size());
    if (err) return err.Is(ErrorKind::EndOfStream) ? Error::UnexpectedEnd() : err;
    if (names_.size() < 64) names_.push_back(key);
  } else if (b == 0xF9 || b == 0xFB) {
    end = true;
  } else {
    return Mode("parseKey", b);
  }
  return {};
}

Error Decoder::ParseObject(std::string_view, const Callback& cb) {
  if (auto err = Enter()) return err;
  Error err;
  std::string key;
  for (;;) {
    bool end;
    if ((err = ParseKey(end, key)) || end) break;
    uint8_t token;
    if ((err = ReadByte(token)) || (err = Element(token, key, cb))) break;
  }
  --depth_;
  return err;
}

Error Decoder::ParseArray(std::string_view key, const Callback& cb) {
  if (auto err = Enter()) return err;
  Error err;
  const std::string arrayKey(key);
  for (;;) {
    uint8_t token;
    if ((err = ReadByte(token)) || token == 0xF9) break;
    if ((err = Element(token, arrayKey, cb))) break;
  }
  --depth_;
  return err;
}

}  // namespace symbols::smile
