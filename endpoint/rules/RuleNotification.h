#pragma once

#include <functional>

#include "StatusCode.h"

namespace Value {
class Map;
}
namespace EndUserNotification {
struct Request;
}

namespace RulesEngine {

using Notifier = std::function<StatusCode(const EndUserNotification::Request&)>;

// Shows the behaviour-rule notification for the alert's rule.name and process.pid: detected,
// or prevented. A failure is logged at debug level and otherwise ignored. Without a notifier
// the end-user notification component shows it.
void NotifyEndUser(const Value::Map& alert, bool prevented, const Notifier& notify);

}  // namespace RulesEngine
