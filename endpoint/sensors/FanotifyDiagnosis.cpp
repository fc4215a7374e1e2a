#include "FanotifyDiagnosis.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "Log.h"
#include "TraceStatus.h"

namespace FanotifyDiagnosis {

namespace {

// Lines of a text; the empty piece after a final new line is no line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) {
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

bool ReadAll(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return !in.bad();
}

}  // namespace

StatusCode FromText(const std::string& path, const std::string& fdinfo,
                    const std::string& mountinfo, std::string& type) {
  type = "unknown";
  const std::vector<std::string> infoLines = Lines(fdinfo);
  if (infoLines.size() < 3) {
    NV_LOG(LogError, "Unable to parse fdinfo");
    NV_RETURN_TRACED(StatusCode::InvalidFormat);
  }
  std::string mountId;
  for (const std::string& line : infoLines) {
    NV_LOG(LogError, "Current fdinfo: %s", line.c_str());
    if (line.rfind("mnt_id:", 0) != 0) continue;
    const std::vector<std::string> parts = Fields(line, '\t');
    if (parts.size() < 2) {
      NV_LOG(LogError, "Unable to parse mnt_id");
      NV_RETURN_TRACED(StatusCode::InvalidFormat);
    }
    mountId = parts[1];
  }
  const std::vector<std::string> mountLines = Lines(mountinfo);
  if (mountLines.empty()) {
    NV_LOG(LogError, "Unable to parse mountinfo");
    NV_RETURN_TRACED(StatusCode::InvalidFormat);
  }
  bool found = false;
  for (const std::string& line : mountLines) {
    NV_LOG(LogError, "Current mountinfo: %s", line.c_str());
    const std::vector<std::string> fields = Fields(line, ' ');
    if (fields.empty()) {
      NV_LOG(LogError, "Unable to parse mountinfo line");
      NV_RETURN_TRACED(StatusCode::InvalidFormat);
    }
    if (found || mountId.empty() || fields[0] != mountId) continue;
    for (size_t i = 1; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") {
        type = fields[i + 1];
        found = true;
        break;
      }
    }
  }
  if (found) {
    NV_LOG(LogError, "Current filesystem: %s", type.c_str());
  } else {
    NV_LOG(LogInfo, "Failed to find filesystem from fdinfo (mnt_id %s)", mountId.c_str());
  }
  NV_LOG(LogError, "Potential deadlock detected while reading %s on filesystem %s", path.c_str(),
         type.c_str());
  return StatusCode::Success;
}

StatusCode Run(int fd, const std::string& path) {
  if (fd < 0) {
    NV_LOG(LogError, "Invalid file descriptor");
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  if (path.empty()) {
    NV_LOG(LogError, "Invalid path");
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  NV_LOG(LogError, "Current sync path: %s", path.c_str());
  char infoPath[64];
  snprintf(infoPath, sizeof infoPath, "/proc/self/fdinfo/%d", fd);
  std::string fdinfo;
  if (!ReadAll(infoPath, fdinfo)) {
    NV_LOG(LogError, "Failed to read: %s", infoPath);
    NV_RETURN_TRACED(StatusCode::IoError);
  }
  std::string mountinfo;
  if (!ReadAll("/proc/self/mountinfo", mountinfo)) {
    NV_LOG(LogError, "Failed to read /proc/self/mountinfo");
    NV_RETURN_TRACED(StatusCode::IoError);
  }
  std::string type;
  return FromText(path, fdinfo, mountinfo, type);
}

}  // namespace FanotifyDiagnosis
