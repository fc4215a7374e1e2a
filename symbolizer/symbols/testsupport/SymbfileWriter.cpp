#include "SymbfileWriter.h"

#include <stdexcept>

#include <zstd.h>

#include "Uleb128.h"

namespace symbols::testsupport {

SymbfileWriter::SymbfileWriter() : bytes_("symbfile") {}

SymbfileWriter& SymbfileWriter::Record(uint32_t type, std::string_view body) {
  uleb128::Encode(bytes_, body.size());
  uleb128::Encode(bytes_, type);
  bytes_.append(body);
  return *this;
}

SymbfileWriter& SymbfileWriter::Header() { return Record(::symbfile::MT_HEADER, ::symbfile::Header().SerializeAsString()); }

SymbfileWriter& SymbfileWriter::Range(const ::symbfile::RangeV1& range) {
  return Record(::symbfile::MT_RANGE_V1, range.SerializeAsString());
}

SymbfileWriter& SymbfileWriter::ReturnPad(const ::symbfile::ReturnPadV1& pad) {
  return Record(::symbfile::MT_RETURN_PAD_V1, pad.SerializeAsString());
}

SymbfileWriter& SymbfileWriter::StringTable(const std::vector<std::string>& strings) {
  ::symbfile::StringTableV1 table;
  for (const auto& s : strings) table.add_strings(s);
  return Record(::symbfile::MT_STRING_TABLE_V1, table.SerializeAsString());
}

SymbfileWriter& SymbfileWriter::Raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

std::string SymbfileWriter::Compressed(int level) const { return ZstdCompress(bytes_, level); }

uint32_t StringTableBuilder::Ref(const std::string& text) {
  auto [it, added] = index_.emplace(text, uint32_t(strings_.size()));
  if (added) strings_.push_back(text);
  return it->second;
}

std::string ZstdCompress(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

}  // namespace symbols::testsupport
