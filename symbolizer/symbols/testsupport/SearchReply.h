#pragma once

#include <string>

#include "Error.h"
#include "Identifiers.h"

namespace symbols::testsupport {

struct SearchReply {
  std::string json;         // a search reply holding every range as a hit
  size_t documentBytes = 0;  // the range documents' JSON, summed
  size_t documents = 0;
};

// Reads a plain ranges symbol file and writes its ranges as range documents of the file, the
// way the database hands them back.
Result<SearchReply> RangesToSearchReply(const std::string& symbfile, const FileID& file);

}  // namespace symbols::testsupport
