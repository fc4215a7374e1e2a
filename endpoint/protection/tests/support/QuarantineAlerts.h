#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Value.h"
#include "support/RecordingOutput.h"

// The alerts the output took, parsed, once there are at least count of them or the deadline
// passed (then what there is).
inline std::vector<std::shared_ptr<Value::Map>> WaitForQuarantineAlerts(
    RecordingOutput& output, size_t count, std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<std::string> documents = output.Documents();
  while (documents.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    documents = output.Documents();
  }
  std::vector<std::shared_ptr<Value::Map>> alerts;
  for (const std::string& json : documents) {
    auto alert = std::make_shared<Value::Map>();
    alert->ParseJson(json, false);
    alerts.push_back(std::move(alert));
  }
  return alerts;
}

struct QuarantineOutcome {
  bool result = false;
  std::string message;
  std::string path;
};

inline QuarantineOutcome OutcomeOfAlert(const Value::Map& alert) {
  QuarantineOutcome outcome;
  alert.GetAtPath("file.Ext.quarantine_result", outcome.result);
  alert.GetAtPath("file.Ext.quarantine_message", outcome.message);
  alert.GetAtPath("file.Ext.quarantine_path", outcome.path);
  return outcome;
}
