#include "ProxySettings.h"

#include <cstdlib>

#include "Log.h"
#include "Regex.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

const char* const kSourceNames[] = {"adv_global", "adv_user", "hubrik", "output", "system"};

std::string EncodeJson(const Value::Map& map) {
  std::string encoded;
  if (StringLib::Base64EncodeTo(map.ToJson(), encoded) != 0) {
    NV_TRACE_SET(StatusCode::ExternalFailure);
    return {};
  }
  return encoded;
}

bool DecodeJson(const std::string& text, Value::Map& map) {
  std::string json;
  if (StringLib::Base64DecodeToString(text.data(), text.size(), json) != 0) return false;
  return map.ParseJson(json, false) == 0;
}

bool IsLocalhostProxy(const std::string& value) {
  static const char* const kPatterns[] = {
      R"(([a-z]+5?:\/\/)?localhost)", R"(([a-z]+5?:\/\/)?localhost:\d+)",
      R"(([a-z]+5?:\/\/)?.*:.*@localhost)", R"(([a-z]+5?:\/\/)?.*:.*@localhost:\d+)"};
  for (const char* pattern : kPatterns)
    if (Regex::IsFullMatch(value.c_str(), pattern)) return true;
  return false;
}

}  // namespace

std::string ProxySlot::ToJson() const {
  Value::Map map;
  map.SetString("url", url);
  map.SetBool("disabled", disabled);
  map.SetBool("valid", valid);
  return EncodeJson(map);
}

void ProxySlot::FromJson(const std::string& text) {
  Value::Map map;
  if (!DecodeJson(text, map)) return;
  (void)map.GetString("url", url);
  (void)map.GetBool("disabled", disabled);
  (void)map.GetBool("valid", valid);
}

std::string ProxySlot::Describe(const std::string& label) const {
  std::string what = disabled ? "proxy disabled"
                     : valid  ? ProxySettings::MaskUrl(url)
                              : "proxy not set";
  return label + ": " + what;
}

ProxySettings::ProxySettings() {
  none_.valid = true;
  WriteDefaultTable();
  static const char* const kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy"};
  std::string value;
  bool found = false;
  for (const char* variable : kVariables) {
    const char* text = getenv(variable);
    if (text == nullptr) continue;
    value = text;
    found = true;
    NV_LOG(LogDebug, "Read proxy %s via %s", MaskUrl(value).c_str(), variable);
    break;
  }
  if (!found) {
    NV_LOG(LogDebug, "No proxy configured");
    return;
  }
  if (IsLocalhostProxy(value)) value.clear();
  if (value.empty()) NV_LOG(LogDebug, "Disabled proxy due to localhost special case");
  NormalizeUrl(value, system_.url);
  system_.disabled = false;
  system_.valid = !system_.url.empty();
}

ProxySettings& ProxySettings::Instance() {
  // Constructed once on first use, destroyed at process exit.
  static ProxySettings instance;
  return instance;
}

void ProxySettings::WriteDefaultTable() {
  ProxySlot* const n = nullptr;
  table_ = {{
      {&none_, n, n, n, n, n, n},
      {&hubrik_, &system_, &none_, n, n, n, n},
      {&output_, &system_, &none_, n, n, n, n},
      {&advGlobal_, &system_, &hubrik_, &output_, &advUser_, &none_, n},
      {&advUser_, &hubrik_, &system_, &none_, n, n, n},
      {n, &system_, &hubrik_, &output_, &advGlobal_, &advUser_, &none_},
      {n, &system_, &hubrik_, &output_, &advGlobal_, &advUser_, &none_},
  }};
  ClearSelections();
}

void ProxySettings::ClearSelections() {
  current_.fill(nullptr);
  position_.fill(0);
}

bool ProxySettings::Next(uint64_t kind) {
  const size_t k = kind >= kKinds ? 0 : kind;
  lock_.Lock();
  const auto& row = table_[k];
  uint64_t p = position_[k];
  bool selected = false;
  if (current_[k] != nullptr && p == 0) {
    lock_.Unlock();
    return false;
  }
  if (p < kExhausted) {
    if (current_[k] == nullptr && row[p] != nullptr && row[p]->valid &&
        (p == 0 || !row[p]->disabled)) {
      current_[k] = row[p];
      position_[k] = p;
      lock_.Unlock();
      return true;
    }
    for (uint64_t q = p + 1; q < kKinds && !selected; ++q) {
      ProxySlot* slot = row[q];
      if (slot == nullptr || !slot->valid || slot->disabled) continue;
      current_[k] = slot;
      position_[k] = q;
      selected = true;
    }
    if (selected) {
      lock_.Unlock();
      return true;
    }
    position_[k] = kExhausted;
  }
  current_[k] = &none_;
  for (ProxySlot* slot : row) {
    if (slot != nullptr && slot->valid) {
      current_[k] = slot;
      break;
    }
  }
  lock_.Unlock();
  return false;
}

std::string ProxySettings::GetCurrent(uint64_t kind) {
  if (kind >= kKinds) {
    NV_TRACE_SET(StatusCode::OutOfRange);
    return {};
  }
  lock_.Lock();
  if (current_[kind] == nullptr) Next(kind);
  std::string url = current_[kind]->disabled ? std::string() : current_[kind]->url;
  lock_.Unlock();
  return url;
}

bool ProxySettings::Advance(uint64_t kind) {
  lock_.Lock();
  bool enumerating = enumerating_;
  lock_.Unlock();
  if (enumerating) {
    NV_LOG(LogInfo, "Proxy enumeration for test output");
    return false;
  }
  return Next(kind);
}

void ProxySettings::RestartSelection(uint64_t kind) {
  const size_t k = kind >= kKinds ? 0 : kind;
  lock_.Lock();
  if (enumerating_) {
    lock_.Unlock();
    NV_LOG(LogInfo, "Reset proxy enumeration for test output");
    return;
  }
  current_[k] = nullptr;
  position_[k] = 0;
  Next(k);
  lock_.Unlock();
}

void ProxySettings::Reset() {
  lock_.Lock();
  ClearSelections();
  lock_.Unlock();
}

void ProxySettings::EndSelection() {
  lock_.Lock();
  enumerating_ = false;
  ClearSelections();
  lock_.Unlock();
}

void ProxySettings::SetEnumerating(bool on) {
  lock_.Lock();
  enumerating_ = on;
  lock_.Unlock();
}

uint64_t ProxySettings::Position(uint64_t kind) {
  lock_.Lock();
  uint64_t position = position_[kind >= kKinds ? 0 : kind];
  lock_.Unlock();
  return position;
}

void ProxySettings::Set(int source, const std::string& url, bool disabled) {
  lock_.Lock();
  ProxySlot* slot = source == 2 ? &output_ : source == 3 ? &advGlobal_ : source == 4 ? &advUser_
                                                                                     : &hubrik_;
  slot->url = url;
  slot->disabled = disabled;
  slot->valid = disabled || !url.empty();
  ClearSelections();
  lock_.Unlock();
}

ProxySlot* ProxySettings::SlotByName(const std::string& name) {
  if (name == "hubrik") return &hubrik_;
  if (name == "system") return &system_;
  if (name == "none") return &none_;
  if (name == "output") return &output_;
  if (name == "adv_global") return &advGlobal_;
  if (name == "adv_user") return &advUser_;
  return nullptr;
}

ProxySlot ProxySettings::GetSlot(const std::string& source) {
  lock_.Lock();
  ProxySlot* slot = SlotByName(source);
  ProxySlot copy = slot != nullptr ? *slot : ProxySlot();
  lock_.Unlock();
  return copy;
}

void ProxySettings::SetLookupTableOverride(uint64_t kind, const std::vector<std::string>& sources) {
  if (kind >= kKinds) {
    NV_TRACE_SET(StatusCode::OutOfRange);
    return;
  }
  lock_.Lock();
  table_[kind].fill(nullptr);
  for (size_t i = 0; i < sources.size() && i < kKinds; ++i) {
    table_[kind][i] = SlotByName(sources[i]);
    if (table_[kind][i] == nullptr)
      NV_LOG(LogError, "SetLookupTableOverride: unknown source '%s'", sources[i].c_str());
  }
  ClearSelections();
  lock_.Unlock();
}

void ProxySettings::RestoreDefaultTable() {
  lock_.Lock();
  WriteDefaultTable();
  lock_.Unlock();
}

std::string ProxySettings::ToJson() {
  lock_.Lock();
  Value::Map map;
  for (const char* name : kSourceNames) map.SetString(name, SlotByName(name)->ToJson());
  lock_.Unlock();
  return EncodeJson(map);
}

void ProxySettings::FromJson(const std::string& text) {
  Value::Map map;
  if (!DecodeJson(text, map)) return;
  lock_.Lock();
  for (const char* name : kSourceNames) {
    std::string member;
    if (map.GetString(name, member) == 0) SlotByName(name)->FromJson(member);
  }
  lock_.Unlock();
}

void ProxySettings::NormalizeUrl(const std::string& text, std::string& out) {
  out = text;
  if (out.empty()) return;
  static const char* const kSchemes[] = {"http://", "https://", "socks5://", "socks5h://"};
  static const char* const kPorts[] = {":80", ":443", ":1080", ":1080"};
  bool known = false;
  for (const char* scheme : kSchemes) known = known || out.rfind(scheme, 0) == 0;
  if (!known) out = "http://" + out;
  if (Regex::IsFullMatch(out.c_str(), R"(^.*:\d+$)")) return;
  NV_LOG(LogDebug, "No port set for proxy %s, adding the protocol specific port",
         MaskUrl(out).c_str());
  for (size_t i = 0; i < 4; ++i) {
    if (out.rfind(kSchemes[i], 0) == 0) {
      out += kPorts[i];
      return;
    }
  }
  NV_LOG(LogWarning, "Failed to add protocol specific default port to proxy %s",
         MaskUrl(out).c_str());
}

std::string ProxySettings::MaskUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = url.find('@', start);
  if (at == std::string::npos) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "*****" + url.substr(at);
}

namespace ProxyConfig {

StatusCode Read(ProxySlot& slot, const Value::Map& policy, const std::string& prefix,
                const std::string& context) {
  (void)context;
  bool disabled = false;
  const std::string disableKey = prefix + ".proxy_disable";
  if (policy.GetAtPath(disableKey, disabled) != 0) {
    NV_LOG(LogDebug, "field (%s) not found in config", disableKey.c_str());
    disabled = false;
  }
  slot.disabled = disabled;
  if (disabled) {
    NV_LOG(LogDebug, "Proxy URL explicitly disabled");
    return 0;
  }
  std::string url;
  if (policy.GetAtPath(prefix + ".proxy_url", url) == 0 && !url.empty()) {
    NV_LOG(LogDebug, "Proxy URL explicitly set to %s", ProxySettings::MaskUrl(url).c_str());
    ProxySettings::NormalizeUrl(url, slot.url);
  }
  return 0;
}

}  // namespace ProxyConfig
