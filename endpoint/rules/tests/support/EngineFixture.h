#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "PolicyResponse.h"
#include "RulesEngine.h"
#include "Value.h"

// The outcome of one policy action as the response holds it.
struct ActionOutcome {
  std::string status;
  std::string message;
  bool operator==(const ActionOutcome& other) const {
    return status == other.status && message == other.message;
  }
};

inline std::ostream& operator<<(std::ostream& out, const ActionOutcome& outcome) {
  return out << "{" << outcome.status << ", \"" << outcome.message << "\"}";
}

inline ActionOutcome OutcomeOf(const Value::Map& response, PolicyAction action) {
  size_t count = 0;
  response.GetVectorSize("actions", count);
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry;
    std::string name;
    if (response.GetMapFromArray("actions", i, entry) != StatusCode::Success) continue;
    entry.GetString("name", name);
    if (name != PolicyResponse::ActionName(action)) continue;
    ActionOutcome outcome;
    entry.GetString("status", outcome.status);
    entry.GetString("message", outcome.message);
    return outcome;
  }
  return {"<none>", ""};
}

inline RulesEngineConfig Modes(int32_t production, int32_t diagnostic) {
  RulesEngineConfig config;
  config.productionMode = production;
  config.diagnosticMode = diagnostic;
  config.enabled = production != 0 || diagnostic != 0;
  return config;
}

// Configures and returns the outcomes of actions 18 and 19.
inline std::pair<ActionOutcome, ActionOutcome> ConfigureEngine(RulesEngine::Engine& engine,
                                                               const RulesEngineConfig* config,
                                                               const ArtifactMap& artifacts) {
  Value::Map response;
  EXPECT_EQ(engine.Configure(config, artifacts, response), StatusCode::Success);
  return {OutcomeOf(response, PolicyAction::ConfigureMaliciousBehavior),
          OutcomeOf(response, PolicyAction::ConfigureDiagnosticMaliciousBehavior)};
}
