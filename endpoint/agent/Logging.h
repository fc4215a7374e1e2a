#pragma once

#include <memory>

#include "LoggingConfig.h"
#include "PolicyHooks.h"
#include "StatusCode.h"

class PolicySection;

namespace Value {
class Map;
}

// The component "logging": the log writer and the log directory watcher, the built-in
// configuration, the stored policy's logging section, and every later policy's.
namespace Logging {

constexpr uint32_t kWatchPeriodMs = 60000;

StatusCode Start();
// Ends both threads after the writer has written everything queued; the handlers stay.
void Stop();

// The configure step of section "logging". Always 0: logging never fails a policy.
StatusCode OnPolicy(const std::shared_ptr<const PolicySection>& section, const ArtifactMap& artifacts,
                    Value::Map& response);

// Body of "LoggingLimitThread"; the argument is the watcher's wake event.
intptr_t DirectoryWatcherMain(void* wakeEvent);

// Where Start finds the agent's stored configuration document; the service installs the
// vault's reader. Without one, Start keeps the built-in configuration.
using StoredConfigLoader = StatusCode (*)(Value::Map& document);
void SetStoredConfigLoader(StoredConfigLoader loader);

}  // namespace Logging
