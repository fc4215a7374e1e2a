#pragma once

#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StatusCode.h"
#include "UnicodeString.h"

// How a query asks for each result column.
enum SqlColumnType : int32_t { SqlReal = 1, SqlInt = 2, SqlText = 4, SqlTime = 5 };

// One value of a result row, read as its column's type; each conversion answers for itself.
class SqlResult {
 public:
  virtual ~SqlResult() = default;
  virtual StatusCode ToString(std::string& out) const = 0;
  virtual StatusCode MoveToString(std::string& out) { return ToString(out); }
  virtual StatusCode GetDouble(double& out) const = 0;
  virtual StatusCode GetBool(bool& out) const = 0;
  virtual StatusCode GetInt32(int32_t& out) const = 0;
  virtual StatusCode GetUInt32(uint32_t& out) const = 0;
  virtual StatusCode GetUInt64(uint64_t& out) const = 0;
  virtual StatusCode GetTime(timespec& out) const;
  StatusCode ToUnicode(UnicodeString& out) const;
  virtual int32_t Type() const = 0;
};

using SqlRow = std::vector<std::shared_ptr<SqlResult>>;
using SqlRows = std::vector<SqlRow>;

class SqlResultReal : public SqlResult {
 public:
  explicit SqlResultReal(double value) : value_(value) {}
  StatusCode ToString(std::string& out) const override;
  StatusCode GetDouble(double& out) const override;
  StatusCode GetBool(bool& out) const override;
  StatusCode GetInt32(int32_t& out) const override;
  StatusCode GetUInt32(uint32_t& out) const override;
  StatusCode GetUInt64(uint64_t& out) const override;
  int32_t Type() const override { return SqlReal; }

 private:
  double value_;
};

class SqlResultInt : public SqlResult {
 public:
  explicit SqlResultInt(int32_t value) : value_(value) {}
  StatusCode ToString(std::string& out) const override;
  StatusCode GetDouble(double& out) const override;
  StatusCode GetBool(bool& out) const override;
  StatusCode GetInt32(int32_t& out) const override;
  StatusCode GetUInt32(uint32_t& out) const override;
  StatusCode GetUInt64(uint64_t& out) const override;
  int32_t Type() const override { return SqlInt; }

 private:
  int32_t value_;
};

class SqlResultText : public SqlResult {
 public:
  explicit SqlResultText(std::string value) : value_(std::move(value)) {}
  StatusCode ToString(std::string& out) const override;
  StatusCode MoveToString(std::string& out) override;
  StatusCode GetDouble(double& out) const override;
  StatusCode GetBool(bool& out) const override;
  StatusCode GetInt32(int32_t& out) const override;
  StatusCode GetUInt32(uint32_t& out) const override;
  StatusCode GetUInt64(uint64_t& out) const override;
  int32_t Type() const override { return SqlText; }

 private:
  std::string value_;
};

class SqlResultTime : public SqlResult {
 public:
  explicit SqlResultTime(uint32_t seconds) : seconds_(seconds) {}
  StatusCode ToString(std::string& out) const override;
  StatusCode GetDouble(double& out) const override;
  StatusCode GetBool(bool& out) const override;
  StatusCode GetInt32(int32_t& out) const override;
  StatusCode GetUInt32(uint32_t& out) const override;
  StatusCode GetUInt64(uint64_t& out) const override;
  StatusCode GetTime(timespec& out) const override;
  int32_t Type() const override { return SqlTime; }

 private:
  uint32_t seconds_;
};
