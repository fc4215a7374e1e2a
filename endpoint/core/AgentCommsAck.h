#pragma once

#include <string>

namespace AgentComms {

// The acknowledgement of a handled action.
inline constexpr const char* kAck = "{\"ack\": true}";

// Replaces the message in text by the acknowledgement of a failed action that carries it, and
// returns the new contents.
const char* MakeErrorAck(std::string& text);

}  // namespace AgentComms
