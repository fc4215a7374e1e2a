#pragma once

#include <string>

namespace Value {
class Map;
}

namespace InstallLib {

// The signing key that the first input's signed data names, once that signed object verifies
// with the key the service holds or, while it holds none, with the key the data carries. False,
// with the key emptied, for anything else.
bool GetSignedInputs(const Value::Map& configuration, std::string& keyDer);
// The same for the stored configuration; with none stored, or one that cannot be read, the key
// is left as the caller passed it.
void GetStoredSignedInputs(std::string& keyDer);

}  // namespace InstallLib
