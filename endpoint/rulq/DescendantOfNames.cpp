#include "DescendantOfNames.h"

#include <atomic>

namespace RulqLib::VM {

namespace {
std::atomic<DescendantOfNamesService> registered{nullptr};
}

void RegisterDescendantOfNames(DescendantOfNamesService service) {
  registered.store(service, std::memory_order_release);
}

DescendantOfNamesService RegisteredDescendantOfNames() {
  return registered.load(std::memory_order_acquire);
}

}  // namespace RulqLib::VM
