#include "AgentCommsAck.h"

#include <cstring>

#include "StringLib.h"

namespace AgentComms {

const char* MakeErrorAck(std::string& text) {
  const size_t length = strlen(text.c_str());
  std::string ack = "{\"ack\": true, \"error\": ";
  // Escaped, so that a message with a quotation mark or a control character still gives JSON;
  // the fixed messages come out unchanged.
  StringLib::AppendJsonEscaped(ack, text.c_str(), length, true);
  ack.push_back('}');
  text = std::move(ack);
  return text.c_str();
}

}  // namespace AgentComms
