#include <gtest/gtest.h>

#include <string>

#include "Log.h"
#include "LoggingFile.h"
#include "Value.h"

namespace {

// The record as the document map would hold it, field by field.
std::string AsDocument(const LogRecord& record) {
  Value::Map document;
  document.SetAtPath("log.level", true, Log::LevelName(record.level));
  document.SetAtPath("log.origin.file.name", true, std::string_view(record.file));
  document.SetAtPath("log.origin.file.line", true, static_cast<uint64_t>(record.line));
  document.SetString("@timestamp", FormatLogTimestamp(record.seconds, record.nanoseconds));
  document.SetAtPath("kds.version", true, "8.10.0");
  Value::Map agent;
  document.GetOrAddMap("agent", agent);
  agent.SetString("id", record.agentId);
  agent.SetString("type", "endpoint");
  document.SetAtPath("process.pid", true, static_cast<int64_t>(record.processId));
  document.SetAtPath("process.thread.id", true, static_cast<int64_t>(record.threadId));
  document.SetString("message", record.message);
  return document.ToJson() + "\n";
}

TEST(LogRecordDocumentTest, TheLineIsTheJsonTextOfTheRecordsDocument) {
  struct Case {
    const char* message;
    const char* agentId;
    const char* file;
  };
  for (const Case& c : {Case{"Main.cpp:1 plain", "", "Main.cpp"},
                        Case{"quotes \" and \\ and \x01 and \n", "a\"gent", "Tab\t.cpp"},
                        Case{"bytes \xc3\x28 and \xff", "id\xfe", "N\xe9.cpp"},
                        Case{"", "11111111-1111-1111-1111-111111111111", ""}}) {
    SCOPED_TRACE(c.message);
    LogRecord record;
    record.level = LogError;
    record.line = 4294967295u;
    record.processId = -1;
    record.threadId = 2147483647;
    record.hasTime = true;
    record.seconds = 1709208000;
    record.nanoseconds = 5;
    record.file = c.file;
    record.agentId = c.agentId;
    record.message = c.message;
    std::string line;
    record.AppendJsonLine(line);
    EXPECT_EQ(line, AsDocument(record));

    Value::Map parsed;
    EXPECT_EQ(parsed.ParseJson(line, false), StatusCode::Success);
  }
}

}  // namespace
