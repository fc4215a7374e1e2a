#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Mutex.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// One source of a proxy; an empty url means a direct connection.
struct ProxySlot {
  std::string url;
  bool disabled = false;
  bool valid = false;

  std::string ToJson() const;
  // Absent or unreadable members leave their fields as they are.
  void FromJson(const std::string& text);
  std::string Describe(const std::string& label) const;
};

enum ProxyKind : uint64_t {
  ProxyKindDefault = 0,
  ProxyKindHubrik = 1,
  ProxyKindOutput = 2,
  ProxyKindGlobalArtifacts = 3,
  ProxyKindUserArtifacts = 4,
  ProxyKindKestrix = 5,
  ProxyKindReputation = 6,
};

// The process-wide proxy table: the sources, and per connection kind the ordered candidates
// with the one selected now. A failure seen by one connection moves the selection of its kind
// for all.
class ProxySettings {
 public:
  static constexpr size_t kKinds = 7;
  static constexpr size_t kExhausted = 7;

  // Reads the environment of the process; the service uses the one Instance().
  ProxySettings();
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;
  static ProxySettings& Instance();

  bool Next(uint64_t kind);
  std::string GetCurrent(uint64_t kind);
  bool Advance(uint64_t kind);
  void RestartSelection(uint64_t kind);
  void Reset();
  void EndSelection();
  // source 1 hubrik, 2 output, 3 adv_global, 4 adv_user; anything else is hubrik.
  void Set(int source, const std::string& url, bool disabled);
  void SetLookupTableOverride(uint64_t kind, const std::vector<std::string>& sources);
  void RestoreDefaultTable();
  std::string ToJson();
  void FromJson(const std::string& text);

  void SetEnumerating(bool on);
  // The selected position of a kind; kExhausted once every candidate was tried.
  uint64_t Position(uint64_t kind);
  // The slot of a source name ("system", "output", ...); for logs and tests.
  ProxySlot GetSlot(const std::string& source);

  static void NormalizeUrl(const std::string& text, std::string& out);
  // The URL with the password of its user information replaced by "*****".
  static std::string MaskUrl(const std::string& url);

 private:
  ProxySlot* SlotByName(const std::string& name);
  void ClearSelections();
  void WriteDefaultTable();

  bool enumerating_ = false;
  Mutex lock_;
  ProxySlot advGlobal_;
  ProxySlot advUser_;
  ProxySlot hubrik_;
  ProxySlot output_;
  ProxySlot system_;
  ProxySlot none_;
  std::array<std::array<ProxySlot*, kKinds>, kKinds> table_{};
  std::array<ProxySlot*, kKinds> current_{};
  std::array<uint64_t, kKinds> position_{};
};

namespace ProxyConfig {

// The ".proxy_disable" and ".proxy_url" keys under prefix into slot (url normalised, disabled);
// valid is left to ProxySettings::Set. Always 0.
StatusCode Read(ProxySlot& slot, const Value::Map& policy, const std::string& prefix,
                const std::string& context);

}  // namespace ProxyConfig
