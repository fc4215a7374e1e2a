#pragma once

#include <memory>

#include "FilterList.h"
#include "RwLock.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

namespace FilterLib {

// The hit counters of a loaded list as "entries" of {"id", "counts"}, filters with hits only.
// InvalidState when the list holds no compiled set, NotFound when no filter has a hit.
StatusCode WriteHitStatistics(const FilterList& list, Value::Map& out);

}  // namespace FilterLib

enum ExceptionMatchKind : int32_t {
  ExceptionMatchUser = 1,
  ExceptionMatchGlobal = 2,
};

// The user and global exception lists, which suppress alerts that match them.
class Exceptionlist {
 public:
  static Exceptionlist& Global();

  // Loads each document given into its list under one exclusive hold; an empty pointer leaves
  // its list as it is. The global load's failure wins over the user load's.
  StatusCode Set(const std::shared_ptr<Value::Map>& user, const std::shared_ptr<Value::Map>& global);
  // The user list first; kind (when given) is written only on a match.
  bool MatchesAlert(const Value::Map& alert, ExceptionMatchKind* kind = nullptr);
  // The global list's hits as "global" inside the metrics' exception_list map.
  void AddMetrics(Value::Map& exceptionList);

 private:
  // Alerts arrive from several threads without pause; a reload must still get its turn.
  RwLock lock_{RwLock::PreferWriters{}};
  FilterLib::FilterList user_;
  FilterLib::FilterList global_;
};
