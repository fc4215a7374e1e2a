#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "symbfile.pb.h"

namespace symbols::testsupport {

// Builds symbol files byte by byte, including malformed ones.
class SymbfileWriter {
 public:
  // Starts with the magic; Header adds the header record.
  SymbfileWriter();

  SymbfileWriter& Header();
  SymbfileWriter& Range(const ::symbfile::RangeV1& range);
  SymbfileWriter& ReturnPad(const ::symbfile::ReturnPadV1& pad);
  SymbfileWriter& StringTable(const std::vector<std::string>& strings);
  // One record of any type with the given body.
  SymbfileWriter& Record(uint32_t type, std::string_view body);
  SymbfileWriter& Raw(std::string_view bytes);

  const std::string& Bytes() const { return bytes_; }
  std::string Compressed(int level = 3) const;

 private:
  std::string bytes_;
};

std::string ZstdCompress(std::string_view data, int level = 3);

// The string table of a file being written: each text once, referred to by its index.
class StringTableBuilder {
 public:
  uint32_t Ref(const std::string& text);
  const std::vector<std::string>& Strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
  std::map<std::string, uint32_t> index_;
};

}  // namespace symbols::testsupport
