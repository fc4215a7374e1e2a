#include "Software.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "Buffer.h"
#include "File.h"
#include "HostPaths.h"
#include "Log.h"
#include "Regex.h"
#include "StringLib.h"

namespace Software {

namespace {

const char* const kReleaseFiles[] = {
    "/etc/system-release", "/etc/debian_version", "/etc/issue",          "/etc/centos-release",
    "/etc/redhat-release", "/etc/lsb-release",    "/etc/fedora-release", "/etc/gentoo-release",
    "/etc/system-release-cpe", "/etc/os-release",
};

const char* const kPatterns[] = {
    "(Debian).*? ([0-9.]+)",
    "(CentOS Stream).*? ([0-9.]+)",
    "(CentOS).*? ([0-9.]+)",
    "(Ubuntu).*? ([0-9.]+)",
    "(Ubuntu).*? (Focal Fossa)",
    "(Red Hat).*? ([0-9.]+)",
    "cpe:[0-9].*:.*?:(amazon_linux):([0-9.]+)",
    "(AlmaLinux).*? ([0-9.]+)",
    "(Rocky).*? ([0-9.]+)",
    "CPE_NAME=\"cpe:/o:suse:(sles):([0-9]+)",
    "(Oracle).*? ([0-9.]+)",
    "(Fedora).*? ([0-9]+)",
    "(Mint).*? ([0-9.]+)",
    "(openSUSE).*? ([0-9.]+)",
    "(SUSE) (?!Linux Enterprise Server).*?([0-9]+)",
    "(Gentoo).*? ([0-9.]+)",
};

constexpr uint64_t kReleaseFileLimit = 0x100000;
constexpr uint64_t kDebianVersionLimit = 0x40000000;

// Trimmed at the end, and at the front when asked.
std::string Trimmed(std::string_view text, bool leading) {
  std::string copy(text);
  StringLib::Trim(copy.data(), leading);
  copy.resize(strlen(copy.c_str()));
  return copy;
}

std::string NormaliseName(std::string_view name) {
  std::string normalised = Trimmed(name, true);
  StringLib::ToLowerInPlace(normalised);
  normalised.erase(std::remove(normalised.begin(), normalised.end(), ' '), normalised.end());
  return normalised;
}

// The version of a decided name: the debian_version file, a sles VERSION_ID, or group 2.
std::string ChooseVersion(const std::string& name, const std::string& matched, const char* text,
                          size_t length) {
  if (name.compare(0, 6, "Debian") == 0) {
    std::string path = HostPaths::Get("/etc/debian_version");
    struct stat info;
    Buffer content;
    if (stat(path.c_str(), &info) == 0 &&
        File::ReadFile(path, content, false, kDebianVersionLimit) == StatusCode::Success)
      return Trimmed(std::string_view(reinterpret_cast<const char*>(content.GetData()),
                                      content.GetSize()),
                     false);
  }
  if (StringLib::EqualsIgnoreCase(name, "sles")) {
    Regex versionId;
    std::vector<std::string> groups;
    if (versionId.Compile("VERSION_ID=\"([0-9]+[.][0-9]+)\"", 0) == StatusCode::Success &&
        versionId.Match(text, length, groups) == StatusCode::Success && groups.size() == 2)
      return groups[1];
  }
  return matched;
}

}  // namespace

StatusCode DetectOs(std::string& name, std::string& version) {
  Buffer content;
  std::vector<std::string> groups;
  for (const char* file : kReleaseFiles) {
    content.Clear();
    std::string path = HostPaths::Get(file);
    if (File::ReadFile(path, content, true, kReleaseFileLimit) != StatusCode::Success) continue;
    const char* text = reinterpret_cast<const char*>(content.GetData());
    size_t length = content.GetSize();
    if (length > 0 && text[length - 1] == '\0') --length;
    for (const char* pattern : kPatterns) {
      Regex regex;
      if (regex.Compile(pattern, 0) != StatusCode::Success) continue;
      if (regex.Match(text, length, groups) != StatusCode::Success || groups.size() != 3) continue;
      std::string found = ChooseVersion(groups[1], groups[2], text, length);
      NV_LOG(LogInfo, "Found distro/version from [%s] with [%s]", path.c_str(), pattern);
      name = NormaliseName(groups[1]);
      version = std::move(found);
      return StatusCode::Success;
    }
  }
  NV_TRACE_CLEANUP(StatusCode::NotFound);
  return StatusCode::NotFound;
}

}  // namespace Software
