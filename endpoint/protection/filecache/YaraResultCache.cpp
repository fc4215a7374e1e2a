#include <msgpack.h>

#include "FileCache.h"
#include "TraceStatus.h"
#include "Unicode.h"
#include "Value.h"

namespace {

// Text that is not UTF-8 goes in as its sanitised-text map, which reads back as no text: the
// escaped form would not be the matched bytes.
void SetYaraText(Value::Map& map, const char* key, const std::string& text) {
  if (text.empty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (unicode_utf8_valid_length(bytes, text.size()) == text.size()) {
    map.SetString(key, text);
    return;
  }
  Value::Map sanitised;
  sanitised.SetString("value", text);
  sanitised.SetStringValue("encoding", "UTF8", false);
  sanitised.SetBytesPtr("_raw_value", text.data(), text.size());
  map.SetMap(key, sanitised);
}

StatusCode YaraResultDocument(const YaraMatches& matches, Value::Map& document) {
  for (const std::shared_ptr<YaraMatch>& match : matches) {
    if (!match) continue;
    Value::Map entry;
    SetYaraText(entry, "m_ruleName", match->ruleName);
    SetYaraText(entry, "m_tag", match->tag);
    SetYaraText(entry, "m_yaraVersion", match->yaraVersion);
    SetYaraText(entry, "m_yaraIdentifier", match->ruleSetIdentifier);
    SetYaraText(entry, "m_ruleFingerprint", match->ruleFingerprint);
    SetYaraText(entry, "m_ruleId", match->ruleId);
    SetYaraText(entry, "m_ruleThreatName", match->threatName);
    entry.SetU64("m_ruleSeverity", match->severity);
    for (const std::shared_ptr<YaraStringMatch>& piece : match->matches) {
      if (!piece) continue;
      Value::Map element;
      SetYaraText(element, "m_matchData", piece->matchData);
      element.SetS64("m_matchLength", piece->matchLength);
      element.SetS64("m_fixedOffset", static_cast<int64_t>(piece->fixedOffset));
      SetYaraText(element, "m_variableName", piece->variableName);
      const StatusCode status = entry.AppendMap("m_matches", element);
      if (status != StatusCode::Success) return status;
    }
    const StatusCode status = document.AppendMap("results", entry);
    if (status != StatusCode::Success) return status;
  }
  return StatusCode::Success;
}

StatusCode PackYaraDocument(const Value::Map& document, std::string& bytes) {
  msgpack_sbuffer buffer;
  msgpack_sbuffer_init(&buffer);
  msgpack_packer packer;
  msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
  const StatusCode status = document.Pack(&packer);
  if (status == StatusCode::Success && buffer.data != nullptr) bytes.assign(buffer.data, buffer.size);
  msgpack_sbuffer_destroy(&buffer);
  return status;
}

// A key that is missing or of another type leaves its field as it was.
void ReadYaraMatch(const Value::Map& entry, YaraMatch& match) {
  entry.GetString("m_ruleName", match.ruleName);
  entry.GetString("m_tag", match.tag);
  entry.GetString("m_yaraVersion", match.yaraVersion);
  entry.GetString("m_yaraIdentifier", match.ruleSetIdentifier);
  entry.GetString("m_ruleFingerprint", match.ruleFingerprint);
  entry.GetString("m_ruleId", match.ruleId);
  entry.GetString("m_ruleThreatName", match.threatName);
  entry.GetU64("m_ruleSeverity", match.severity);
  size_t count = 0;
  entry.GetVectorSize("m_matches", count);
  for (size_t i = 0; i < count; ++i) {
    Value::Map element;
    if (entry.GetMapFromArray("m_matches", i, element) != StatusCode::Success) continue;
    auto piece = std::make_shared<YaraStringMatch>();
    element.GetString("m_matchData", piece->matchData);
    element.GetString("m_variableName", piece->variableName);
    element.GetS32("m_matchLength", piece->matchLength);
    int64_t offset = 0;
    if (element.GetS64("m_fixedOffset", offset) == StatusCode::Success) {
      piece->fixedOffset = static_cast<uint64_t>(offset);
    }
    match.matches.push_back(std::move(piece));
  }
}

}  // namespace

StatusCode Database::DecodeYaraResults(YaraMatches& out, const std::string& hash,
                                       const std::string& identifier, const std::string& version) {
  SqlRows rows;
  StatusCode status = QueryBound(
      {SqlText}, rows, "SELECT RESULT FROM YARA WHERE IDENTIFIER = ? and VERSION = ? and HASH = ?",
      {identifier, version, hash});
  if (status != StatusCode::Success) return status;
  if (rows.size() != 1) return StatusCode::InvalidValue;
  if (rows[0].size() != 1) NV_RETURN_TRACED(StatusCode::NotFound);
  std::string bytes;
  if ((status = rows[0][0]->MoveToString(bytes)) != StatusCode::Success) return status;
  Value::Map document;
  if ((status = document.UnpackMessage(bytes)) != StatusCode::Success) return status;
  size_t count = 0;
  document.GetVectorSize("results", count);
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry;
    if (document.GetMapFromArray("results", i, entry) != StatusCode::Success) continue;
    auto match = std::make_shared<YaraMatch>();
    ReadYaraMatch(entry, *match);
    out.push_back(std::move(match));
  }
  return StatusCode::Success;
}

StatusCode Database::StoreYaraResult(const std::string& hash, const std::string& identifier,
                                     const std::string& version, const YaraMatches& matches) {
  Value::Map document;
  StatusCode status = YaraResultDocument(matches, document);
  if (status != StatusCode::Success) return status;
  std::string bytes;
  if ((status = PackYaraDocument(document, bytes)) != StatusCode::Success) return status;
  if (bytes.empty()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const std::vector<SqlBlob> blobs{{1, bytes.data(), static_cast<int32_t>(bytes.size())}};
  ScopedLock locked(ConnectionLock());
  return ExecFormatWithBlob(
      "REPLACE INTO YARA(IDENTIFIER, VERSION, HASH, RESULT) VALUES (%Q, %Q, %Q, ?)", &blobs,
      identifier.c_str(), version.c_str(), hash.c_str());
}

StatusCode Database::SelectYaraResult(const std::string& hash, const std::string& identifier,
                                      const std::string& version, YaraMatches& out) {
  if (hash.empty() || identifier.empty() || version.empty()) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  FileCache::Shared& shared = FileCache::State();
  ReadLocked locked(shared.lock);
  if (shared.stopping.load()) return StatusCode::ShuttingDown;
  if (shared.current == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  YaraMatches decoded;
  const StatusCode status = shared.current->DecodeYaraResults(decoded, hash, identifier, version);
  if (status != StatusCode::Success) return status;
  out = std::move(decoded);
  return StatusCode::Success;
}

namespace FileCache {

StatusCode YaraStoreHook(const std::string& hash, const std::string& identifier,
                         const std::string& version, const YaraMatches& matches) {
  Shared& shared = State();
  WriteLocked locked(shared.lock);
  if (shared.stopping.load()) return StatusCode::ShuttingDown;
  if (shared.current == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  return shared.current->StoreYaraResult(hash, identifier, version, matches);
}

}  // namespace FileCache
