#include "Pprof.h"

#include <dlfcn.h>
#include <zlib.h>

#include <chrono>
#include <map>

namespace agent::pprof {

namespace {

// Protocol buffer wire encoding of the few shapes a profile needs.
class Writer {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Tag(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void Int(int field, int64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(static_cast<uint64_t>(v));
  }
  void Bytes(int field, const std::string& b) {
    Tag(field, 2);
    Varint(b.size());
    out_ += b;
  }
  template <class T>
  void Packed(int field, const std::vector<T>& values) {
    if (values.empty()) return;
    Writer inner;
    for (const T v : values) inner.Varint(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  const std::string& Out() const { return out_; }

 private:
  std::string out_;
};

class Strings {
 public:
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, added] = ids_.emplace(s, static_cast<int64_t>(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::map<std::string, int64_t> ids_;
  std::vector<std::string> list_;
};

std::string ValueType(Strings& strings, const std::string& type, const std::string& unit) {
  Writer w;
  w.Int(1, strings.Index(type));
  w.Int(2, strings.Index(unit));
  return w.Out();
}

}  // namespace

std::string Encode(const Profile& profile) {
  Strings strings;
  Writer w;
  for (const auto& [type, unit] : profile.sampleTypes) w.Bytes(1, ValueType(strings, type, unit));

  std::map<uintptr_t, uint64_t> locations;
  std::map<std::string, uint64_t> functions;
  std::vector<std::pair<uint64_t, std::string>> locationFunction;
  for (const auto& sample : profile.samples) {
    std::vector<uint64_t> ids;
    for (const uintptr_t pc : sample.stack) {
      auto [it, added] = locations.emplace(pc, locations.size() + 1);
      if (added) {
        Dl_info info{};
        std::string name = dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname ? info.dli_sname : "";
        locationFunction.emplace_back(it->second, name);
      }
      ids.push_back(it->second);
    }
    Writer s;
    s.Packed(1, ids);
    s.Packed(2, sample.values);
    w.Bytes(2, s.Out());
  }
  for (const auto& [pc, id] : locations) {
    Writer l;
    l.Int(1, static_cast<int64_t>(id));
    l.Int(3, static_cast<int64_t>(pc));
    for (const auto& [locId, name] : locationFunction) {
      if (locId != id || name.empty()) continue;
      auto [fn, added] = functions.emplace(name, functions.size() + 1);
      Writer line;
      line.Int(1, static_cast<int64_t>(fn->second));
      l.Bytes(4, line.Out());
    }
    w.Bytes(4, l.Out());
  }
  for (const auto& [name, id] : functions) {
    Writer f;
    f.Int(1, static_cast<int64_t>(id));
    f.Int(2, strings.Index(name));
    f.Int(3, strings.Index(name));
    w.Bytes(5, f.Out());
  }
  // The string table goes last but the indexes above must already be in it.
  if (!profile.periodType.empty()) strings.Index(profile.periodType), strings.Index(profile.periodUnit);
  Writer tail;
  tail.Int(9, profile.timeNanos);
  tail.Int(10, profile.durationNanos);
  if (!profile.periodType.empty()) tail.Bytes(11, ValueType(strings, profile.periodType, profile.periodUnit));
  tail.Int(12, profile.period);
  for (const auto& s : strings.List()) w.Bytes(6, s);
  return w.Out() + tail.Out();
}

Result<std::string> Gzip(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error::New("gzip: cannot start");
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error::New("gzip: cannot compress");
  return out;
}

Result<std::string> Gunzip(const std::string& bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Error::New("gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Error::New("gzip: invalid data");
  return out;
}

}  // namespace agent::pprof
