#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The service logger: one record per line on standard error, as text or, under the management
// agent, as JSON.
namespace symbolizer::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };
using Fields = std::vector<std::pair<std::string, std::string>>;

const char* LevelName(Level level);
void SetLevel(Level level);
Level GetLevel();
// Switches to JSON records carrying the service name.
void UseJSON(std::string serviceName);
void UseText();
// Where finished records go; standard error by default.
void SetSink(std::function<void(std::string_view)> sink);

void Write(Level level, const Fields& fields, const std::string& message);
// The protobuf library's own messages (such as a refused text field) become records of this
// logger instead of raw lines on standard error; once per process.
void CaptureProtobufLog();

std::string FormatText(Level level, const Fields& fields, const std::string& message,
                       std::chrono::system_clock::time_point time);
std::string FormatJSON(Level level, const Fields& fields, const std::string& message, const std::string& serviceName);

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warnf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Infof(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ErrorfWith(const Fields& fields, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace symbolizer::log
