#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "StatusCode.h"
#include "UnicodeString.h"

class PolicyEndUserNotification;
namespace Value {
class Map;
}

// The endUserNotification section (keys under inputs[0].policy.linux.popup.).
struct EndUserNotificationConfig {
  bool malwareEnabled = true;
  UnicodeString malwareMessage;
  bool behaviorEnabled = true;
  UnicodeString behaviorMessage;
  bool memoryEnabled = true;
  UnicodeString memoryMessage;

  static EndUserNotificationConfig From(const PolicyEndUserNotification& section);
};

// Where notification lines go. The default writes syslog(3), facility daemon, priority notice.
class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  virtual void Write(const std::string& message) = 0;
};

namespace EndUserNotification {

enum NotificationKind : int32_t { Malware = 2, HostIsolation = 10, Behavior = 11, MemoryThreat = 12 };
enum NotificationAction : int32_t { Detected = 1, Prevented = 2, Isolated = 3, Released = 4 };

struct Request {
  int32_t kind = 0;
  int32_t action = 0;
  uint64_t pid = 0;
  std::string filePath;
  std::string secondPath;
  UnicodeString ruleName;
};

StatusCode Start();
void Stop();
// Copies the section; without one the feature stays unconfigured. Always 0.
StatusCode Configure(const EndUserNotificationConfig* section, Value::Map& response);
// Writes one line. Control characters of the file and rule names become \xNN and invalid
// UTF-8 is repaired, so that a name cannot forge log lines.
StatusCode Show(const Request& request);

// nullptr restores syslog(3).
void SetSink(std::shared_ptr<SyslogSink> sink);
// Whether the "MaintainProcessMap" thread runs.
bool IsRunning();

}  // namespace EndUserNotification
