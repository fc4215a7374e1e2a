#include "support/Schema.h"

namespace RulqTest {

const EventSchema& Schema() {
  static const EventSchema schema = EventSchema::Build();
  return schema;
}

}  // namespace RulqTest
