#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Config.h"

namespace kelvara {

// value.p is null for an absent value (value.t may still name its type).
using ValidatorCallback = std::function<Err(TypedRef value, const std::string& param)>;

Err RegisterValidator(const std::string& name, ValidatorCallback cb);

struct validatorTag {
  std::string name;
  ValidatorCallback cb;
  std::string param;
};

Err parseValidatorTags(const std::string& text, std::vector<validatorTag>& out);

}  // namespace kelvara
