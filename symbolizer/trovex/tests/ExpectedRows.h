#pragma once

#include <ostream>
#include <string>
#include <vector>

// The expected request tables (tests/data/expect/<group>.tsv), transcribed by hand: one row per
// table function with its endpoint name, method, path template, positional arguments and fields.
namespace trovex::testing {

struct ExpectedField {
  std::string name;
  std::string kind;  // text, list, obool, oint, dur, any, body
  std::string key;   // query key, or empty
  std::string part;  // path-part name, or empty
  bool required = false;
  bool unrecorded = false;  // written into the path, never recorded
};

struct ExpectedRow {
  std::string file;
  int line = 0;
  std::string dialect;  // segment, pchar, caller
  std::string place;    // "Indices.Create", or "Search" at the top
  std::string endpoint;
  std::string method;
  std::string methodPart;     // with methodIfUnset: the part whose presence picks method
  std::string methodIfUnset;
  std::string path;
  std::vector<std::string> args;
  std::vector<ExpectedField> fields;

  const ExpectedField* Field(const std::string& name) const;
  bool HasBody() const;
};

inline void PrintTo(const ExpectedRow& row, std::ostream* out) { *out << row.file << ":" << row.line << " " << row.place; }

// Every row of every file, in file and line order; a malformed row fails the loading test.
const std::vector<ExpectedRow>& ExpectedRows();
const std::vector<std::string>& ExpectedRowFaults();

}  // namespace trovex::testing
