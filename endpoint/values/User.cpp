#include "User.h"

#include "Log.h"
#include "Value.h"

namespace User {

void AddUserFields(Value::Map& document, const std::string& name, const std::string& domain) {
  Value::Map user;
  StatusCode status = document.GetOrAddMap("user", user);
  if (status == StatusCode::Success) status = user.SetString("name", name);
  if (status == StatusCode::Success && !domain.empty()) status = user.SetString("domain", domain);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace User
