#include "Options.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "StringTo.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr uint64_t kMinDumpTimeoutSeconds = 60;
constexpr uint64_t kMaxDumpTimeoutSeconds = 1800;
constexpr uint64_t kMaxTopInterval = 60;
constexpr uint64_t kMaxQaTimeoutMs = 30000;

// Command words and option names ignore ASCII case only, whatever the locale says.
bool SameWord(const char* argument, const char* word) {
  for (;; ++argument, ++word) {
    char a = *argument;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != *word) return false;
    if (a == '\0') return true;
  }
}

__attribute__((format(printf, 1, 2))) void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

StatusCode UsageError(const char* message) {
  PrintError("%s", message);
  return StatusCode::InvalidInput;
}

StatusCode UsageWith(const char* format, const char* argument) {
  PrintError(format, argument);
  return StatusCode::InvalidInput;
}

// Moves index onto the value of the option at index; false when the option is the last one.
bool TakeValue(int& index, int count, const char* const* args, const char*& value) {
  if (index + 1 >= count) return false;
  ++index;
  value = args[index];
  return true;
}

bool PathExists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

bool ParseNumber(const char* text, uint64_t& value) {
  return string_to_u64(text, std::strlen(text), &value) == StatusCode::Success;
}

// Walks a command's arguments: the common options first, then the command's own step, which
// sets matched when the argument is one of its options (and may move index onto a value).
template <typename Step>
StatusCode WalkOptions(int count, const char* const* args, Options& options,
                       const char* unknownFormat, Step step) {
  for (int index = 0; index < count; ++index) {
    bool consumed = false;
    StatusCode status = Options::ParseCommonOptions(consumed, index, count, args, options);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (consumed) continue;
    bool matched = false;
    status = step(index, matched);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (!matched) NV_RETURN_TRACED(UsageWith(unknownFormat, args[index]));
  }
  return StatusCode::Success;
}

StatusCode ParseWithoutOptions(int count, const char* const* args, Options& options,
                               const char* unknownFormat) {
  return WalkOptions(count, args, options, unknownFormat,
                     [](int&, bool&) { return StatusCode(StatusCode::Success); });
}

// One path-valued install option: a value, given once, naming something that exists.
StatusCode TakePathOption(int& index, int count, const char* const* args,
                          std::filesystem::path& field, const char* missing,
                          const char* multiple, const char* invalid) {
  const char* value = nullptr;
  if (!TakeValue(index, count, args, value)) return UsageError(missing);
  if (!field.empty()) return UsageError(multiple);
  field = value;
  if (!PathExists(value)) return UsageError(invalid);
  return StatusCode::Success;
}

StatusCode ParseStatusOptions(int count, const char* const* args, Options& options) {
  return WalkOptions(
      count, args, options, "Error: Unknown option for status command: %s\n",
      [&](int& index, bool& matched) -> StatusCode {
        if (!SameWord(args[index], "--output")) return StatusCode::Success;
        matched = true;
        const char* mode = nullptr;
        if (!TakeValue(index, count, args, mode))
          return UsageError("Error: Missing status output value\n");
        static constexpr struct {
          const char* word;
          Options::StatusOutput output;
        } kModes[] = {{"human", Options::Human}, {"full", Options::Full}, {"json", Options::Json}};
        for (const auto& entry : kModes) {
          if (std::strcmp(mode, entry.word) == 0) {
            options.statusOutput = entry.output;
            return StatusCode::Success;
          }
        }
        return UsageWith("Error: Unknown output mode option for status command: %s\n", mode);
      });
}

// The words after "qa" that hold a "=" become one JSON object of texts.
StatusCode ParseQaBlock(int count, const char* const* args, Options& options) {
  Value::Map parameters;
  for (int i = 0; i < count; ++i) {
    std::string_view word(args[i]);
    size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = word.substr(0, equals);
    std::string value(word.substr(equals + 1));
    uint32_t seconds = 0;
    // Counted in 64 bits: a huge number of seconds must not wrap below the cap.
    if (key == "timeout" && string_to_u32(value.data(), value.size(), &seconds) == 0 &&
        static_cast<uint64_t>(seconds) * 1000 > kMaxQaTimeoutMs) {
      char text[16];
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(kMaxQaTimeoutMs / 1000));
      value = text;
    }
    StatusCode status = parameters.SetString(key, value);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  options.qaParameters = parameters.ToJson();
  return StatusCode::Success;
}

enum class Kind { Plain, Install, Uninstall, Top, MemoryDump, Stop, Test, Send, Status, Help };

struct CommandWord {
  const char* word;
  Options::Command command;
  Kind kind;
  const char* unknownFormat;  // for the commands without options of their own
};

constexpr CommandWord kCommands[] = {
    {"version", Options::Version, Kind::Plain, "Error: Unknown option for version command: %s\n"},
    {"install", Options::Install, Kind::Install, nullptr},
    {"uninstall", Options::Uninstall, Kind::Uninstall, nullptr},
    {"run", Options::Run, Kind::Plain, "Error: Unknown option for run command: %s\n"},
    {"verify", Options::Verify, Kind::Plain, "Error: Unknown option for verify command: %s\n"},
    {"top", Options::Top, Kind::Top, nullptr},
    {"memorydump", Options::MemoryDump, Kind::MemoryDump, nullptr},
    {"stop", Options::Stop, Kind::Stop, nullptr},
    {"test", Options::TestOutput, Kind::Test, nullptr},
    {"diagnostics", Options::Diagnostics, Kind::Plain,
     "Error: Unknown option for diagnostics command: %s\n"},
    {"send", Options::SendMetadata, Kind::Send, nullptr},
    {"inspect", Options::Inspect, Kind::Plain, "Error: Unknown option for inspect command: %s\n"},
    {"status", Options::Status, Kind::Status, nullptr},
    {"/?", Options::Help, Kind::Help, nullptr},
    {"--help", Options::Help, Kind::Help, nullptr},
    {"help", Options::Help, Kind::Help, nullptr},
    {"-h", Options::Help, Kind::Help, nullptr},
};

// test output and send metadata: the sub-command word, then common options only.
StatusCode ParseSubCommand(int count, const char* const* args, Options& options,
                           Options::Command command, const char* subWord, const char* missing,
                           const char* unknownFormat) {
  if (count < 1) return UsageError(missing);
  if (!SameWord(args[0], subWord)) return UsageWith(unknownFormat, args[0]);
  options.command = command;
  if (count == 1) return StatusCode::Success;
  return Options::ParseTestOutputOptions(count - 1, args + 1, options);
}

}  // namespace

StatusCode Options::ParseCommandLine(int argc, const char* const* argv, Options& options) {
  if (argv == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (argc < 2) NV_RETURN_TRACED(UsageError("Error: Invalid command line\n"));

  // Looked for after the command word only: a program or a command word spelt "qa" must not
  // leave a negative option count.
  int qa = argc;
  for (int i = 2; i < argc; ++i) {
    if (SameWord(argv[i], "qa")) {
      qa = i;
      break;
    }
  }
  if (qa < argc) {
    StatusCode status = ParseQaBlock(argc - qa - 1, argv + qa + 1, options);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }

  const CommandWord* entry = nullptr;
  for (const CommandWord& candidate : kCommands) {
    if (SameWord(argv[1], candidate.word)) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) NV_RETURN_TRACED(UsageWith("Error: Unknown command: %s\n", argv[1]));

  const int count = qa - 2;
  const char* const* args = argv + 2;
  StatusCode status = StatusCode::Success;
  switch (entry->kind) {
    case Kind::Plain:
      options.command = entry->command;
      status = ParseWithoutOptions(count, args, options, entry->unknownFormat);
      break;
    case Kind::Install:
      options.command = Install;
      status = ParseInstallOptions(count, args, options);
      break;
    case Kind::Uninstall:
      status = ParseUninstallOptions(count, args, options);
      break;
    case Kind::Top:
      options.command = Top;
      status = ParseTopOptions(count, args, options);
      break;
    case Kind::MemoryDump:
      options.command = MemoryDump;
      status = ParseMemoryDumpOptions(count, args, options);
      break;
    case Kind::Stop:
      options.command = Stop;
      status = ParseStopOptions(count, args, options);
      break;
    case Kind::Test:
      status = ParseSubCommand(count, args, options, TestOutput, "output",
                               "Error: test command requires a suboption\n",
                               "Error: Unknown option for test command: %s\n");
      break;
    case Kind::Send:
      status = ParseSubCommand(count, args, options, SendMetadata, "metadata",
                               "Error: send command requires a suboption\n",
                               "Error: Unknown option for send command: %s\n");
      break;
    case Kind::Status:
      options.command = Status;
      status = ParseStatusOptions(count, args, options);
      break;
    case Kind::Help:
      options.command = Help;
      break;
  }
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode Options::ParseCommonOptions(bool& consumed, int& index, int count,
                                       const char* const* args, Options& options) {
  consumed = false;
  if (index >= count) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const char* argument = args[index];
  const char* value = nullptr;
  // -l alone is matched exactly.
  if (SameWord(argument, "--log") || std::strcmp(argument, "-l") == 0) {
    if (!TakeValue(index, count, args, value))
      NV_RETURN_TRACED(UsageError("Error: Missing log destination\n"));
    options.logDestination = value;
    consumed = true;
  } else if (SameWord(argument, "--log-level")) {
    if (!TakeValue(index, count, args, value))
      NV_RETURN_TRACED(UsageError("Error: Missing log level\n"));
    options.logLevel = value;
    options.logLevelGiven = true;
    consumed = true;
  }
  return StatusCode::Success;
}

StatusCode Options::ParseInstallOptions(int count, const char* const* args, Options& options) {
  if (args == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  StatusCode status = WalkOptions(
      count, args, options, "Error: Unknown option for install command: %s\n",
      [&](int& index, bool& matched) -> StatusCode {
        const char* argument = args[index];
        matched = true;
        if (SameWord(argument, "--resources"))
          return TakePathOption(index, count, args, options.resourcesZip,
                                "Error: Missing install resources zip\n",
                                "Error: Multiple resources provided\n",
                                "Error: Invalid install resources zip\n");
        if (SameWord(argument, "--initial-config"))
          return TakePathOption(index, count, args, options.initialConfig,
                                "Error: Missing initial config yaml\n",
                                "Error: Multiple initial configs provided\n",
                                "Error: Invalid initial config yaml\n");
        if (SameWord(argument, "--upgrade")) {
          options.command = Upgrade;
        } else if (SameWord(argument, "--no-system-services")) {
          options.installSystemServices = false;
        } else {
          matched = false;
        }
        return StatusCode::Success;
      });
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (options.resourcesZip.empty())
    NV_RETURN_TRACED(UsageError("Error: --resources argument is missing\n"));
  return StatusCode::Success;
}

StatusCode Options::ParseUninstallOptions(int count, const char* const* args, Options& options) {
  if (args == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  options.command = Uninstall;
  if (count < 1) return StatusCode::Success;
  return WalkOptions(count, args, options, "Error: Unknown option for uninstall command: %s\n",
                     [&](int& index, bool& matched) -> StatusCode {
                       static constexpr struct {
                         const char* word;
                         Command command;
                       } kModes[] = {{"--rollback", UninstallRollback},
                                     {"--cleanup", UninstallCleanup},
                                     {"--keepstate", UninstallKeepState}};
                       for (const auto& mode : kModes) {
                         if (SameWord(args[index], mode.word)) {
                           options.command = mode.command;
                           matched = true;
                         }
                       }
                       return StatusCode::Success;
                     });
}

StatusCode Options::ParseStopOptions(int count, const char* const* args, Options& options) {
  if (args == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (count < 1) return StatusCode::Success;
  return ParseWithoutOptions(count, args, options, "Error: Unknown option for stop command: %s\n");
}

StatusCode Options::ParseMemoryDumpOptions(int count, const char* const* args, Options& options) {
  if (args == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (count < 1) return StatusCode::Success;
  return WalkOptions(
      count, args, options, "Error: Unknown option for memorydump command: %s\n",
      [&](int& index, bool& matched) -> StatusCode {
        if (SameWord(args[index], "--compress")) {
          options.compressDump = true;
          matched = true;
          return StatusCode::Success;
        }
        if (!SameWord(args[index], "--timeout")) return StatusCode::Success;
        matched = true;
        const char* value = nullptr;
        uint64_t seconds = 0;
        if (!TakeValue(index, count, args, value))
          return UsageError("Error: Missing timeout(sec) value\n");
        if (!ParseNumber(value, seconds))
          return UsageError("Error: Timeout must be integer in seconds\n");
        // Compared in seconds, so that no multiplication can wrap into the range.
        if (seconds > kMaxDumpTimeoutSeconds) {
          PrintError("Error: Timeout cannot be greater than %lu seconds\n",
                     static_cast<unsigned long>(kMaxDumpTimeoutSeconds));
          return StatusCode::InvalidInput;
        }
        if (seconds < kMinDumpTimeoutSeconds) {
          PrintError("Error: Timeout cannot be less than %lu seconds\n",
                     static_cast<unsigned long>(kMinDumpTimeoutSeconds));
          return StatusCode::InvalidInput;
        }
        options.dumpTimeoutMs = seconds * 1000;
        return StatusCode::Success;
      });
}

StatusCode Options::ParseTopOptions(int count, const char* const* args, Options& options) {
  if (args == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (count < 1) return StatusCode::Success;
  return WalkOptions(
      count, args, options, "Error: Unknown option for top command: %s\n",
      [&](int& index, bool& matched) -> StatusCode {
        const char* argument = args[index];
        matched = true;
        const char* value = nullptr;
        uint64_t number = 0;
        if (SameWord(argument, "--raw-headers")) {
          options.topRawHeaders = true;
        } else if (SameWord(argument, "--raw")) {
          options.topRaw = true;
        } else if (SameWord(argument, "--normalized")) {
          options.topNormalized = true;
        } else if (SameWord(argument, "--limit")) {
          if (!TakeValue(index, count, args, value))
            return UsageError("Error: Missing screen refresh count limit value\n");
          if (!ParseNumber(value, number))
            return UsageError("Error: Screen refresh count limit must be integer\n");
          options.topLimit = number;
        } else if (SameWord(argument, "--interval")) {
          if (!TakeValue(index, count, args, value))
            return UsageError("Error: Missing update interval value\n");
          if (!ParseNumber(value, number))
            return UsageError("Error: Update interval value must be integer\n");
          if (number < 1 || number > kMaxTopInterval)
            return UsageError("Error: Update interval value must be in range 1 - 60 seconds\n");
          options.topInterval = number;
        } else {
          matched = false;
        }
        return StatusCode::Success;
      });
}

StatusCode Options::ParseTestOutputOptions(int count, const char* const* args, Options& options) {
  return ParseWithoutOptions(count, args, options,
                             "Error: Unknown option for test output command: %s\n");
}
