#pragma once

#include <string>

namespace Value {
class Map;
}

namespace User {

// `user.name`, and `user.domain` when the domain is not empty.
void AddUserFields(Value::Map& document, const std::string& name, const std::string& domain);

}  // namespace User
