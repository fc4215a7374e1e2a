#include "Log.h"

#include <google/protobuf/stubs/logging.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace symbolizer::log {

namespace {

struct State {
  std::atomic<Level> level{Level::Info};
  std::mutex mutex;  // guards the settings below, never held while writing
  bool json = false;
  std::string serviceName;
  std::shared_ptr<std::function<void(std::string_view)>> sink;
};

State& S() {
  static State state;
  return state;
}

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' ||
             c == '_' || c == '+');
  });
}

void AppendEscaped(std::string& out, std::string_view text, bool htmlSafe) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendEscaped(out, text, false);
  } else {
    out += text;
  }
}

std::string TimeText(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm local;
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%09ld", frac);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return out + zone;
}

void Emit(Level level, const Fields& fields, const std::string& message) {
  if (static_cast<int>(level) > static_cast<int>(S().level.load())) return;
  bool json;
  std::string service;
  std::shared_ptr<std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(S().mutex);
    json = S().json;
    service = S().serviceName;
    sink = S().sink;
  }
  std::string record = json ? FormatJSON(level, fields, message, service)
                            : FormatText(level, fields, message, std::chrono::system_clock::now());
  if (sink) {
    (*sink)(record);
  } else {
    (void)!::write(2, record.data(), record.size());
  }
}

}  // namespace

const char* LevelName(Level level) {
  static const char* const kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return kNames[static_cast<int>(level)];
}

void SetLevel(Level level) { S().level = level; }
Level GetLevel() { return S().level; }

void UseJSON(std::string serviceName) {
  std::lock_guard lock(S().mutex);
  S().json = true;
  S().serviceName = std::move(serviceName);
}

void UseText() {
  std::lock_guard lock(S().mutex);
  S().json = false;
  S().serviceName.clear();
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(S().mutex);
  S().sink = sink ? std::make_shared<std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
}

std::string FormatText(Level level, const Fields& fields, const std::string& message,
                       std::chrono::system_clock::time_point time) {
  std::string out = "time=";
  AppendValue(out, TimeText(time));
  out += " level=";
  out += LevelName(level);
  if (!message.empty()) {
    out += " msg=";
    AppendValue(out, message);
  }
  for (const auto& [name, value] : fields) {
    out += ' ';
    if (name == "time" || name == "msg" || name == "level") out += "fields.";
    out += name;
    out += '=';
    AppendValue(out, value);
  }
  out += '\n';
  return out;
}

std::string FormatJSON(Level level, const Fields& fields, const std::string& message, const std::string& serviceName) {
  std::map<std::string, std::string> members;
  for (const auto& [name, value] : fields) {
    bool clash = name == "log.level" || name == "message" || name == "time";
    members[clash ? "fields." + name : name] = value;
  }
  if (!serviceName.empty()) members["service.name"] = serviceName;
  members["message"] = message;
  members["log.level"] = LevelName(level);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    AppendEscaped(out, name, true);
    out += ':';
    AppendEscaped(out, value, true);
  }
  out += "}\n";
  return out;
}

void Write(Level level, const Fields& fields, const std::string& message) { Emit(level, fields, message); }

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

#define SYMBOLIZER_LOG_AT(NAME, LEVEL)                    \
  void NAME(const char* format, ...) {                    \
    if (static_cast<int>(LEVEL) > static_cast<int>(S().level.load())) return; \
    va_list args;                                         \
    va_start(args, format);                               \
    std::string text = VFormat(format, args);             \
    va_end(args);                                         \
    Emit(LEVEL, {}, text);                                \
  }
SYMBOLIZER_LOG_AT(Errorf, Level::Error)
SYMBOLIZER_LOG_AT(Warnf, Level::Warning)
SYMBOLIZER_LOG_AT(Infof, Level::Info)
SYMBOLIZER_LOG_AT(Debugf, Level::Debug)
#undef SYMBOLIZER_LOG_AT

void ErrorfWith(const Fields& fields, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  Emit(Level::Error, fields, text);
}

void CaptureProtobufLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
      Write(level >= google::protobuf::LOGLEVEL_ERROR ? Level::Error : Level::Warning, {{"component", "protobuf"}},
            message);
    });
  });
}

}  // namespace symbolizer::log
