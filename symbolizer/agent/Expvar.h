#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace agent::expvar {

// The process-wide set of published variables; each gives its JSON text when read.
using Reader = std::function<std::string()>;

// Publishing a name twice is a programming error and stops the program.
void Publish(const std::string& name, Reader reader);
// The JSON text of one variable, or empty when none is published under the name.
std::string Get(const std::string& name);
// Every variable in name order with its JSON text.
std::vector<std::pair<std::string, std::string>> Values();
// Every variable in name order, as one JSON object.
std::string All();

// The command line that "cmdline" shows; values of -E settings with secret keys are masked.
void SetCommandLine(const std::vector<std::string>& args);
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args);

}  // namespace agent::expvar
