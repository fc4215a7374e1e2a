#pragma once

#include "StatusCode.h"

namespace proto {
class StartUpInfo;
}

namespace AgentComms {

// Connects the first bootstrap socket that answers, checks that the agent behind it runs as
// root (NotRoot otherwise) and reads its StartUpInfo (InvalidFormat when none can be parsed).
StatusCode Bootstrap(proto::StartUpInfo& info);

}  // namespace AgentComms
