#pragma once

#include "DataElement.h"
#include "StatusCode.h"

namespace Host {

// Appends the host facts every element tree carries (architecture, id, ip, hostname, name,
// mac, os) to the empty out list, reading each fact afresh under its own lock. A fact not yet
// known is an empty text or an empty array, never left out.
StatusCode BuildElementTree(DataElementList& out);

// The same branch as one shared list, built again on a thread only once a fact has changed.
DataElement SharedElementTree();

}  // namespace Host
