#pragma once

#include <memory>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The one entry through which producers hand documents to the output. The output component
// registers itself while it runs; without it every document is refused.
namespace Comms {

class DocumentOutput {
 public:
  virtual ~DocumentOutput() = default;
  // Takes the document over; id is the id the output gave the queued document.
  virtual StatusCode Enqueue(Value::Map& document, std::string& id) = 0;
  // The same with the document's compact JSON text, rendered by the caller from the document
  // as it stands; an output that keeps the text takes it over instead of rendering it again.
  // An empty text stands for one that could not be rendered.
  virtual StatusCode EnqueueRendered(Value::Map& document, std::string& json, std::string& id) {
    (void)json;
    return Enqueue(document, id);
  }
};

// nullptr unregisters.
void SetDocumentOutput(std::shared_ptr<DocumentOutput> output);

// Canceled while no output is registered. With mark, the id of the queued document is also kept
// in the mark slot.
StatusCode EnqueueDocument(Value::Map& document, bool mark);
// With the document's JSON text as DocumentOutput::EnqueueRendered takes it.
StatusCode EnqueueRenderedDocument(Value::Map& document, std::string& json, bool mark);

// The id of the last document queued with mark; empty before the first one.
std::string MarkedDocumentId();
void ClearMarkedDocumentId();

}  // namespace Comms
