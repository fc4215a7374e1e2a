#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Types.h"

// The field types that queries are resolved against: one object type per event kind, their
// merge for "any", and the named documents a sequence adds for its aliases.
struct EventSchema {
  struct EventType {
    uint64_t mask = 0;
    RulqLib::Types::TypeInfo eventFields;
  };
  struct Document {
    const RulqLib::Types::TypeInfo* type = nullptr;
    std::string name;
  };

  std::map<std::string, EventType> eventTypes;
  RulqLib::Types::TypeInfo anyFields;
  std::vector<Document> documents;

  // The agent's own schema; built by the event library from its field inventories.
  static EventSchema Build();
};
