#pragma once

#include <sys/types.h>

#include <string>

// The sqlite3 command-line tool as a second connection: one-shot queries, or a session kept
// open (to hold a lock or a read snapshot) until the object goes away.
class SqliteTool {
 public:
  static bool Available();
  // Output of one run of the tool on the database with the statements, lines joined with '\n'.
  static std::string Run(const std::string& database, const std::string& statements);

  explicit SqliteTool(const std::string& database);
  ~SqliteTool();
  SqliteTool(const SqliteTool&) = delete;
  SqliteTool& operator=(const SqliteTool&) = delete;

  // Sends the statements followed by SELECT of marker and waits (up to 10 s) for the marker's
  // line, so that what they took (a lock, a snapshot) is held on return.
  bool SendAndWait(const std::string& statements, const std::string& marker);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

#define SKIP_WITHOUT_SQLITE_TOOL()                                                  \
  do {                                                                              \
    if (!SqliteTool::Available()) GTEST_SKIP() << "the sqlite3 tool is not installed"; \
  } while (0)
