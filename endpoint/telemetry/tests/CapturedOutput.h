#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "DocumentOutput.h"
#include "Value.h"

// Keeps the JSON text of every document handed to the output.
class CapturedTelemetryOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    texts_.push_back(document.ToJson());
    id = std::to_string(texts_.size());
    return StatusCode::Success;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return texts_;
  }
  size_t Count() { return Texts().size(); }
  // The text at the path of document i; empty when absent.
  std::string Text(size_t i, const char* path) {
    const std::vector<std::string> texts = Texts();
    if (i >= texts.size()) return {};
    Value::Map document;
    std::string text;
    if (document.ParseJson(texts[i], false) == StatusCode::Success) document.GetAtPath(path, text);
    return text;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> actions;
    for (size_t i = 0, n = Count(); i < n; ++i) actions.push_back(Text(i, "event.action"));
    return actions;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};
