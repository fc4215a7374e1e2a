#include "Expvar.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

namespace agent::expvar {

namespace {

struct Set {
  std::mutex mutex;
  std::map<std::string, Reader> vars;
  std::vector<std::string> cmdline;
};

Set& TheSet();

std::string MemStats() {
  const struct mallinfo2 info = mallinfo2();
  nlohmann::ordered_json stats;
  stats["Alloc"] = info.uordblks + info.hblkhd;
  stats["HeapAlloc"] = info.uordblks;
  stats["HeapIdle"] = info.fordblks;
  stats["HeapSys"] = info.arena;
  stats["Mmap"] = info.hblkhd;
  stats["Sys"] = info.arena + info.hblkhd;
  return stats.dump();
}

Set& TheSet() {
  static Set* set = [] {
    auto* s = new Set;
    s->vars["memstats"] = MemStats;
    s->vars["cmdline"] = [s] {
      std::lock_guard lock(s->mutex);
      return nlohmann::json(s->cmdline).dump();
    };
    return s;
  }();
  return *set;
}

bool Secret(const std::string& key) {
  static const char* const kSecrets[] = {"api_key", "password", "passphrase", "key_passphrase",
                                         "secret_token", "service_token", "token", "secret"};
  const auto dot = key.rfind('.');
  const std::string last = dot == std::string::npos ? key : key.substr(dot + 1);
  for (const char* secret : kSecrets) {
    if (last == secret) return true;
  }
  return false;
}

// "key=value" with the value masked when the key names a secret.
std::string MaskSetting(const std::string& setting) {
  const auto eq = setting.find('=');
  if (eq == std::string::npos || !Secret(setting.substr(0, eq))) return setting;
  return setting.substr(0, eq + 1) + "xxxxx";
}

}  // namespace

void Publish(const std::string& name, Reader reader) {
  Set& set = TheSet();
  std::lock_guard lock(set.mutex);
  if (!set.vars.emplace(name, std::move(reader)).second) {
    std::fprintf(stderr, "Reuse of exported var name: %s\n", name.c_str());
    std::abort();
  }
}

std::string Get(const std::string& name) {
  Reader reader;
  {
    Set& set = TheSet();
    std::lock_guard lock(set.mutex);
    auto it = set.vars.find(name);
    if (it == set.vars.end()) return {};
    reader = it->second;
  }
  return reader();
}

std::vector<std::pair<std::string, std::string>> Values() {
  std::map<std::string, Reader> vars;
  {
    Set& set = TheSet();
    std::lock_guard lock(set.mutex);
    vars = set.vars;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, reader] : vars) out.emplace_back(name, reader());
  return out;
}

std::string All() {
  std::string out = "{";
  for (const auto& [name, value] : Values()) {
    if (out.size() > 1) out += ",";
    out += nlohmann::json(name).dump() + ":" + value;
  }
  return out + "}";
}

std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool settingNext = false;
  for (const auto& arg : args) {
    if (settingNext) {
      out.push_back(MaskSetting(arg));
      settingNext = false;
      continue;
    }
    if (arg == "-E" || arg == "--E") {
      settingNext = true;
      out.push_back(arg);
      continue;
    }
    for (const char* prefix : {"-E=", "--E="}) {
      const std::string p = prefix;
      if (arg.compare(0, p.size(), p) == 0) {
        out.push_back(p + MaskSetting(arg.substr(p.size())));
        goto next;
      }
    }
    out.push_back(arg);
  next:;
  }
  return out;
}

void SetCommandLine(const std::vector<std::string>& args) {
  Set& set = TheSet();
  std::lock_guard lock(set.mutex);
  set.cmdline = MaskedCommandLine(args);
}

}  // namespace agent::expvar
