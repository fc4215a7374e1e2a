#include <cstddef>
#include <cstdint>
#include <string>

#include "ResponseActionTransaction.h"
#include "ScanResponseAction.h"
#include "Value.h"

namespace {

// What a resume accepts must store and read back as the same transaction.
template <class T>
void CheckRoundTrip(const Value::Map& map, T loaded, T again) {
  if (loaded.FromMap(map) != StatusCode::Success) return;
  Value::Map stored;
  if (loaded.ToMap(stored) != StatusCode::Success) __builtin_trap();
  Value::Map parsed;
  if (parsed.ParseJson(stored.ToJson(), false) != StatusCode::Success ||
      again.FromMap(parsed) != StatusCode::Success || again.state != loaded.state ||
      again.actionId != loaded.actionId || again.startedAt != loaded.startedAt ||
      again.comment != loaded.comment || again.actionId.empty() || again.state == 1)
    __builtin_trap();
}

}  // namespace

// A state.json as a restart finds it: read as a scan and as a counted file transfer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Value::Map map;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (map.ParseJson(text, false) != StatusCode::Success) return 0;
  CheckRoundTrip(map, ScanResponseAction::ScanTransaction(), ScanResponseAction::ScanTransaction());
  CheckRoundTrip(map, ResponseActions::CountedTransaction(true, 4), ResponseActions::CountedTransaction(true, 4));
  CheckRoundTrip(map, ResponseActions::CountedTransaction(false, 3), ResponseActions::CountedTransaction(false, 3));
  return 0;
}
