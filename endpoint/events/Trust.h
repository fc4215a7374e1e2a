#pragma once

#include "FilterList.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// The user and the global trusted-application lists, asked by memory scanning, process
// enrichment, file scoring and the rules engine before they treat a process as trusted. Every
// question takes the trust lock for reading only, so many threads match at once; a list is
// compiled outside the lock and swapped in under it.
namespace Trust {

// Rebuilds the list of each document given (nullptr leaves that list alone); at least one is
// needed (Unexpected). The result is the last failing load's; a failed load leaves its list
// empty.
StatusCode Set(const Value::Map* user, const Value::Map* global);
// Installs lists built elsewhere.
void SetLists(FilterLib::FilterList user, FilterLib::FilterList global);
// Empties the user or the global list.
void Clear(bool global);
// Both lists empty and the QA switch off: the state at start.
void Reset();

// While set, nothing is trusted; the lists stay as they are.
void SetUserTrustChecksDisabled(bool disabled);

bool HasEntries();
// The user list, or else the global one, matches the process document.
bool IsTrusted(const Value::Map& document);

}  // namespace Trust
