#include "SearchReply.h"

#include "RangeDocument.h"
#include "Symbfile.h"

namespace symbols::testsupport {

Result<SearchReply> RangesToSearchReply(const std::string& symbfile, const FileID& file) {
  MemoryStream in(symbfile);
  auto reader = symbfile::Reader::NewReader(in);
  if (!reader.ok()) return reader.error();
  SearchReply out;
  out.json = "{\"took\":1,\"timed_out\":false,\"hits\":{\"hits\":[";
  std::string offsets, lines;
  for (;;) {
    auto m = (*reader)->Next();
    if (!m.ok()) return m.error();
    if (m->End()) break;
    if (m->range == nullptr) return Error::New("encountered non-range record in range symbfile");
    ExecRange doc;
    FillExecRange(doc, file, *m->range, offsets, lines);
    const std::string text = doc.MarshalJSON();
    out.documentBytes += text.size();
    if (out.documents++ > 0) out.json += ",";
    out.json += "{\"_index\":\"profiling-symbols-global\",\"_source\":";
    out.json += text;
    out.json += "}";
  }
  out.json += "]}}";
  return out;
}

}  // namespace symbols::testsupport
