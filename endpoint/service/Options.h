#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "StatusCode.h"

// The parsed command line of norvane-endpoint. The command switch owns one, leaves the defaults
// below in place, calls ParseCommandLine and dispatches on `command`. Parsing only reads and
// checks: every usage error is printed here, on standard error, as one "Error: " line, and
// comes back as StatusCode::InvalidInput.
struct Options {
  // The numbers are the contract with the command switch.
  enum Command : uint32_t {
    None = 0,
    Version = 1,
    Install = 2,
    Uninstall = 3,
    Run = 4,
    UninstallRollback = 5,
    UninstallCleanup = 6,
    UninstallKeepState = 7,
    Upgrade = 8,
    Verify = 9,
    MemoryDump = 10,
    Stop = 11,
    TestOutput = 13,
    Diagnostics = 14,
    SendMetadata = 15,
    Top = 16,
    Help = 17,
    Inspect = 18,
    Status = 19,
  };

  enum StatusOutput : uint32_t {
    Human = 0,
    Full = 1,
    Json = 2,
  };

  Command command = None;
  std::filesystem::path resourcesZip;
  // Stored as typed; the command switch checks the destination and the level.
  std::filesystem::path logDestination;
  std::filesystem::path initialConfig;
  std::string logLevel = "debug";
  // --log-level was given: the service then starts at that level, not at info.
  bool logLevelGiven = false;
  bool compressDump = false;
  uint64_t dumpTimeoutMs = 60000;
  bool installSystemServices = true;
  bool topNormalized = false;
  bool topRawHeaders = false;
  bool topRaw = false;
  uint64_t topLimit = 0;  // 0: until interrupted
  uint64_t topInterval = 5;
  StatusOutput statusOutput = Human;
  // The key=value words after the keyword "qa" as a JSON object of texts; empty without "qa".
  std::string qaParameters;

  // argv[0] is the program. InvalidParameter for a null argv (nothing printed).
  static StatusCode ParseCommandLine(int argc, const char* const* argv, Options& options);

  // Looks at args[index] only. consumed tells whether it was --log/-l or --log-level; index
  // then stands on the option's value. Success also for any other argument.
  static StatusCode ParseCommonOptions(bool& consumed, int& index, int count,
                                       const char* const* args, Options& options);

  // args: the arguments after the command word (after the sub-command of test and send), count
  // of them up to the "qa" keyword.
  static StatusCode ParseInstallOptions(int count, const char* const* args, Options& options);
  static StatusCode ParseUninstallOptions(int count, const char* const* args, Options& options);
  static StatusCode ParseStopOptions(int count, const char* const* args, Options& options);
  static StatusCode ParseMemoryDumpOptions(int count, const char* const* args, Options& options);
  static StatusCode ParseTopOptions(int count, const char* const* args, Options& options);
  static StatusCode ParseTestOutputOptions(int count, const char* const* args, Options& options);
};
