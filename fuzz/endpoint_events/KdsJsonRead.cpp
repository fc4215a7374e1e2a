#include <cstddef>
#include <cstdint>
#include <string>

#include "Event.h"

namespace {

template <class Class>
std::string Written(Class& event) {
  std::string json;
  if (event.AppendDocumentJson(json, 1, 1, 1) != 0) __builtin_trap();
  return json;
}

// The reader fails exactly when the map parser does; what it reads writes a document that,
// read and written once more, reaches a fixed point.
template <class Class>
void Check(const std::string& text, bool parses) {
  Class first(false);
  const StatusCode status = first.ReadKdsJson(text);
  if ((status == 0) != parses) __builtin_trap();
  if (!parses) return;
  Class second(false);
  if (second.ReadKdsJson(Written(first)) != 0) __builtin_trap();
  const std::string settled = Written(second);
  Class third(false);
  if (third.ReadKdsJson(settled) != 0) __builtin_trap();
  if (Written(third) != settled) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Value::Map probe;
  const bool parses = probe.ParseJson(text, true) == 0;
  Check<ProcessEvent>(text, parses);
  Check<FileEvent>(text, parses);
  Check<NetworkEvent>(text, parses);
  return 0;
}
