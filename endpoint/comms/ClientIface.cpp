#include "ClientIface.h"

namespace Comms {

void RaiseMark(std::string& mark, const DocumentList& done, const DocumentList& pending) {
  const std::string* floor = nullptr;
  for (const auto& document : pending) {
    if (document->is_event && (!floor || document->id < *floor)) floor = &document->id;
  }
  for (const auto& document : done) {
    if (!document->is_event) continue;
    if (floor && document->id >= *floor) continue;
    if (mark.empty() || mark < document->id) mark = document->id;
  }
}

}  // namespace Comms
