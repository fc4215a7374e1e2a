#pragma once

#include <memory>
#include <string>

#include "StatusCode.h"

struct sqlite3;

// The page cipher applied to a connection right after it opens, before its first statement.
class PageCodec {
 public:
  virtual ~PageCodec() = default;
  virtual StatusCode Apply(sqlite3* connection, const std::string& key) = 0;
};

// The SQLite of this platform has no page cipher: pages are stored as written, and the file is
// guarded by its owner-only modes alone.
class IdentityPageCodec : public PageCodec {
 public:
  StatusCode Apply(sqlite3* connection, const std::string& key) override;
  static std::shared_ptr<PageCodec> Instance();
};
