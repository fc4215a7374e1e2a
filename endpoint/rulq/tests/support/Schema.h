#pragma once

#include "EventSchema.h"

namespace RulqTest {

// The agent's own schema, built once for all tests.
const EventSchema& Schema();

}  // namespace RulqTest
