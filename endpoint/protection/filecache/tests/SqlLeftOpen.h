#pragma once

#include <sqlite3.h>

#include <string>

#include "SimpleSql.h"

// What a connection leaves behind a call: any statement still stepped, or a transaction still
// open, holds back every later write from the other connections. Empty when nothing is.
inline std::string SqlLeftOpen(SimpleSql& db) {
  ScopedLock locked(db.ConnectionLock());
  std::string open;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.Handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(db.Handle(), s)) {
    if (sqlite3_stmt_busy(s) != 0) open += std::string("busy: ") + sqlite3_sql(s) + "; ";
  }
  if (sqlite3_get_autocommit(db.Handle()) == 0) open += "transaction open";
  return open;
}
