#pragma once

#include "FilterList.h"

// A small compiler of filter lists for the tests: "included"/"exact_cased" conditions on text
// fields, a nested entry matching when all its conditions do.
FilterLib::FilterList::Loader FilterStandIn();
