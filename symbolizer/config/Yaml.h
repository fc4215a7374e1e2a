#pragma once

#include <string>

#include "Config.h"

namespace kelvara::yaml {

// The first YAML document of bytes as a configuration, scalars resolved by the YAML 1.1 rules.
Err NewConfig(const std::string& bytes, const OptionList& opts, ConfigPtr& out);

}  // namespace kelvara::yaml
