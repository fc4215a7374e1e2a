#include "ResponseText.h"

#include "PolicyTestSupport.h"

std::string ActionMessage(const Value::Map& response, const std::string& action) {
  return PolicyTestSupport::ActionMessage(response, action);
}
