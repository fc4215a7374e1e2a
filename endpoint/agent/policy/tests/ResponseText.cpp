#include "ResponseText.h"

std::string ActionMessage(const Value::Map& response, const std::string& action) {
  Value::Map entry;
  for (size_t i = 0; response.GetMapFromArray("actions", i, entry) == StatusCode::Success; ++i) {
    std::string name, message;
    entry.GetString("name", name);
    if (name != action) continue;
    entry.GetString("message", message);
    return message;
  }
  return "(none)";
}
