#include <cstddef>
#include <cstdint>
#include <string>

#include "Event.h"
#include "Log.h"
#include "RulesEngine.h"

// Any artifact either fails before its rules are walked, with a failure entry, or is walked:
// then the message counts the rules, no more rules are kept than the artifact lists, every kept
// rule is compiled, and an event runs through the compiled rules without failing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RulesEngine::Engine* engine = [] {
    auto* made = new RulesEngine::Engine;
    made->SetHooks({[](const EndUserNotification::Request&) { return StatusCode{0}; },
                    [](const std::shared_ptr<RulesEngine::BehaviorRule>&,
                       const std::shared_ptr<Value::Map>&) { return StatusCode{0}; },
                    nullptr});
    return made;
  }();
  static const std::shared_ptr<ProcessEvent> event = [] {
    auto made = MakeProcessEvent(false);
    made->SetOpcode(5);
    made->SetPid(100);
    made->SetProcessName("bash");
    made->SetArgs(TextList{"bash", "-c", "id"});
    return made;
  }();
  const std::string content(reinterpret_cast<const char*>(data), size);
  // Building the field schema dominates a run: the environments are replaced only once
  // something was compiled into them.
  if (engine->CompiledCount(RulesEngine::Production) != 0 ||
      engine->CompiledCount(RulesEngine::Diagnostic) != 0) {
    engine->CreateEnvironment();
  }
  for (const uint8_t kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
    RulesEngine::ResponseEntry entry;
    const StatusCode status = engine->LoadRules(content, kind, 1, entry);
    const size_t kept = engine->RuleCount(kind);
    if (status != StatusCode::Success) {
      if (entry.status != PolicyResponseStatus::Failure || kept != 0) __builtin_trap();
      continue;
    }
    if (entry.message.rfind("Enabled ", 0) != 0) __builtin_trap();
    if (kept > RulesEngine::kMaxRules || kept != engine->CompiledCount(kind)) __builtin_trap();
    if (entry.status == PolicyResponseStatus::Unknown) __builtin_trap();
  }
  engine->ProcessEvent(*event);
  return 0;
}
