#include "Version.h"

#include <vector>

#include "StringLib.h"
#include "StringTo.h"
#include "TraceStatus.h"

StatusCode Version::Parse(const std::string& text, Version& out) {
  if (text.empty()) NV_RETURN_TRACED(StatusCode::InvalidInput);
  const size_t plus = text.find('+');
  const size_t minus = text.find('-');
  std::string core = text;
  std::optional<std::string> prerelease;
  std::optional<std::string> build;
  if (plus != std::string::npos && minus != std::string::npos) {
    // A build part may not hold a minus sign.
    if (plus < minus) NV_RETURN_TRACED(StatusCode::InvalidInput);
    core = text.substr(0, minus);
    prerelease = text.substr(minus + 1, plus - minus - 1);
    build = text.substr(plus + 1);
  } else if (plus != std::string::npos) {
    core = text.substr(0, plus);
    build = text.substr(plus + 1);
  } else if (minus != std::string::npos) {
    core = text.substr(0, minus);
    prerelease = text.substr(minus + 1);
  }

  std::vector<std::string> parts;
  StatusCode status = StringLib::Split(core, '.', parts);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // Split passes over empty pieces, so "1..2" must not count as two parts.
  size_t dots = 0;
  for (char c : core) dots += c == '.';
  if (parts.size() != 3 || dots != 2) NV_RETURN_TRACED(StatusCode::InvalidInput);

  uint32_t numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    status = string_to_u32(parts[i].data(), parts[i].size(), &numbers[i]);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  out.major = numbers[0];
  out.minor = numbers[1];
  out.patch = numbers[2];
  out.prerelease = std::move(prerelease);
  out.build = std::move(build);
  return StatusCode::Success;
}

std::string Version::ToString(const Version& version) {
  std::string text;
  StatusCode status = StringLib::Format(text, "%u.%u.%u", version.major, version.minor,
                                        version.patch);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return std::string();
  }
  if (version.prerelease) text.append("-").append(*version.prerelease);
  if (version.build) text.append("+").append(*version.build);
  return text;
}
