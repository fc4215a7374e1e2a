#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DocumentOutput.h"
#include "Mutex.h"
#include "Value.h"

// The output as the alert tests see it: the JSON of every document it took, or a refusal.
class RecordingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    ScopedLock locked(mutex_);
    if (answer != StatusCode::Success) return answer;
    documents_.push_back(document.ToJson());
    id = std::to_string(documents_.size());
    return StatusCode::Success;
  }
  std::vector<std::string> Documents() {
    ScopedLock locked(mutex_);
    return documents_;
  }

  StatusCode answer = StatusCode::Success;

 private:
  Mutex mutex_;
  std::vector<std::string> documents_;
};

// Registers a fresh recording output while it lives.
struct InstalledOutput {
  InstalledOutput() : output(std::make_shared<RecordingOutput>()) {
    Comms::SetDocumentOutput(output);
  }
  ~InstalledOutput() { Comms::SetDocumentOutput(nullptr); }
  std::shared_ptr<RecordingOutput> output;
};
