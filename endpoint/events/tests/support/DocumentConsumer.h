#pragma once

#include <string>
#include <vector>

#include "EventDocumentSender.h"
#include "Mutex.h"
#include "Value.h"

// The output as the tests see it: every document handed over, with its mark, unless the
// answer is set to a failure.
class DocumentConsumer {
 public:
  struct Received {
    Value::Map document;
    // The JSON text handed over with it.
    std::string json;
    bool mark;
  };

  EventDocumentSender::Output Output();
  std::vector<Received> Documents();
  size_t Count();
  void Clear();

  StatusCode answer = StatusCode::Success;

 private:
  Mutex lock_;
  std::vector<Received> received_;
};
