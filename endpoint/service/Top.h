#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "StatusCode.h"

class Buffer;

namespace Value {
class Map;
}

// One executable of one metrics sample: CPU milliseconds in all and per column header.
struct TopRow {
  std::string executable;  // the key that matches rows of two samples
  std::string name;        // text after the last "/"
  uint64_t overall = 0;
  std::map<std::string, uint64_t> columns;
};

// One cycle: the rows that grew since the previous sample, largest first, and the service's own
// CPU in percent of the whole machine (-1.0 when the document has none).
struct TopSample {
  double serviceCpu = -1.0;
  std::vector<TopRow> rows;
};

// What the table is laid out for.
struct TopScreen {
  uint32_t rows = 9999;
  uint32_t columns = 9999;
  uint32_t processors = 1;
};

// The top command: which executables made the running service spend CPU time during the last
// interval, by event category, from the differences of two metrics documents.
class Top {
 public:
  Top(bool raw, bool rawHeaders, bool normalized, uint64_t interval);

  // Collects limit + 1 samples (without end when limit is 0) and prints a table after each but
  // the first, interval seconds apart.
  static StatusCode Run(uint64_t limit, uint64_t interval, bool raw, bool rawHeaders,
                        bool normalized);
  // The metrics document's bytes; its "Zivededi.metrics" object goes to BuildRows.
  static StatusCode LoadMetrics(Top& top, const Buffer& document, TopSample& sample);
  // Fills the sample with the differences to the previous rows, which become this document's.
  static StatusCode BuildRows(Top& top, const Value::Map& metrics, TopSample& sample);
  // The screen on standard output, cleared first on a terminal.
  static StatusCode PrintTable(const Top& top, const TopSample& sample);
  static std::string FormatTable(const Top& top, const TopSample& sample,
                                 const TopScreen& screen);

  // Lines longer than width - 1 are cut there, ending in ">>"; width 0 cuts nothing.
  static std::string CutToWidth(const std::string& line, uint32_t width);

  bool raw;
  bool normalized;
  uint64_t interval;
  std::vector<TopRow> previousRows;
  bool abbreviateHeaders;
};
