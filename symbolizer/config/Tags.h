#pragma once

#include <string>

#include "Options.h"

namespace kelvara {

struct tagOptions {
  bool squash = false;
  bool ignore = false;
  configHandling cfgHandling = handleDefault;
};

// The field tag grammar: a name, then options separated by ",".
void parseTags(const std::string& text, std::string& name, tagOptions& opts);
// The tag's name, or the field's own name lower-cased.
std::string fieldName(const std::string& tagName, const std::string& structName);

}  // namespace kelvara
