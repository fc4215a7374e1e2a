#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "StatusCode.h"

class PolicyDiz;
class PolicySection;

namespace Value {
class Map;
}

// The component "diz": the mount monitor, the fanotify capture's settings, and what the event
// builders capture beside the events themselves (hashes, environment, terminal output).
namespace Diz {

StatusCode Init();
void Shutdown();
// Always Success; failures go to the response as "configure_malware".
StatusCode Configure(const PolicyDiz* record, Value::Map& response);

// The inode of a namespace link's text "name:[inode]"; InvalidFormat when too short,
// UnexpectedFailure for 0 or no number.
StatusCode ParseNamespaceInode(const std::string& name, const std::string& text, uint64_t& inode);
// Where Init writes its OOM adjustment; tests point it elsewhere.
void SetOomScoreAdjPath(const std::string& path);

}  // namespace Diz
