#include "RuleNotification.h"

#include <string>

#include "EndUserNotification.h"
#include "Log.h"
#include "Value.h"

namespace RulesEngine {

void NotifyEndUser(const Value::Map& alert, bool prevented, const Notifier& notify) {
  std::string name;
  if (const StatusCode status = alert.GetAtPath("rule.name", name); status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  uint32_t pid = 0;
  if (const StatusCode status = alert.GetAtPath("process.pid", pid);
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  EndUserNotification::Request request;
  request.kind = EndUserNotification::Behavior;
  request.action = prevented ? EndUserNotification::Prevented : EndUserNotification::Detected;
  request.pid = pid;
  request.ruleName = UnicodeString(name);
  const StatusCode shown = notify ? notify(request) : EndUserNotification::Show(request);
  if (shown != StatusCode::Success) {
    NV_LOG(LogDebug, "Behavior notification not shown for rule %s: %s", name.c_str(),
           StatusCode::GetName(shown));
  }
}

}  // namespace RulesEngine
