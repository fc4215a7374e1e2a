#include <mutex>

#include "Environment.h"
#include "HttpClient.h"

#ifndef NORVANE_SOURCE_REVISION
#define NORVANE_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef NORVANE_SOURCE_DATE
#define NORVANE_SOURCE_DATE "1970-01-01"
#endif

std::string HttpClient::UserAgentArchitecture(const std::string& name) {
  if (name == "x86_64") return "amd64";
  if (name == "aarch64") return "arm64";
  return name;
}

std::string HttpClient::BuildUserAgent() {
  static std::mutex lock;
  static std::string text;
  std::lock_guard<std::mutex> guard(lock);
  if (text.empty()) {
    text = "Norvane-Zivededi/" + Environment::GetVersion() + " (linux; " +
           UserAgentArchitecture(Environment::GetArchitecture()) + "; " NORVANE_SOURCE_REVISION
           "; " NORVANE_SOURCE_DATE " 00:00:00 +0000 UTC)";
  }
  return text;
}
