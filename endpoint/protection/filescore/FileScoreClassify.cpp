#include <vector>

#include "Exceptionlist.h"
#include "FileCache.h"
#include "FileScore.h"
#include "Log.h"
#include "TraceStatus.h"
#include "PlatformTime.h"
#include "Trust.h"
#include "Value.h"

namespace {

// What the two models of one classification share, each computed at most once.
struct ClassifyShared {
  YaraMatches allMatches;
  bool scanned = false;
  bool scanFailed = false;
  uint64_t scanMs = 0;
  bool exceptionComputed = false;
  bool excepted = false;
  ExceptionMatchKind exceptionKind = ExceptionMatchUser;
  bool trustComputed = false;
  bool trusted = false;
};

bool ContentStartsWithX5(const Buffer& content) {
  return content.GetSize() >= 2 && content.GetData()[0] == 0x58 && content.GetData()[1] == 0x35;
}

StatusCode MatchModelSignatures(const Value::Map& document, const Buffer& content,
                                const std::string& path, const MalwareModel& model,
                                const std::string& ruleSet, const YaraRuleSetKey& signatureKey,
                                ClassifyShared& shared, FileScoreResult& result) {
  result.identifier = model.identifier;
  result.version = model.version;
  result.artifactsHash = model.artifactsHash;
  result.threshold = model.threshold;
  if (!shared.trustComputed) {
    shared.trustComputed = true;
    shared.trusted = Trust::HasEntries() && Trust::IsTrusted(document);
  }
  if (shared.trusted) {
    NV_TRACE_RETURN(StatusCode::ProcessIsTrusted);
    return StatusCode::ProcessIsTrusted;
  }
  if (!shared.exceptionComputed) {
    shared.exceptionComputed = true;
    shared.excepted = Exceptionlist::Global().MatchesAlert(document, &shared.exceptionKind);
  }
  if (shared.excepted && shared.exceptionKind == ExceptionMatchUser) {
    result.score = 0.0f;
    return StatusCode::Success;
  }
  bool scanWanted = false;
  if (!ContentStartsWithX5(content)) {
    result.userBlocklisted = model.userBlocklist.Matches(document);
    scanWanted = true;
  }
  if (shared.excepted && !result.userBlocklisted) {
    result.score = 0.0f;
    return StatusCode::Success;
  }
  if (model.exceptionList.Matches(document)) {
    result.score = 0.0f;
    return StatusCode::Success;
  }
  if (model.blocklist.Matches(document)) {
    result.score = 1.0f;
    result.malicious = true;
    result.blocklisted = true;
  }
  if (!scanWanted) return StatusCode::Success;
  if (YaraLib::Get() == nullptr) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  uint64_t elapsed = 0;
  // Without a signature load there is nothing to scan with; the lists alone decide.
  if (!shared.scanned && !signatureKey.IsEmpty()) {
    shared.scanned = true;
    const uint64_t started = PlatformTime::GetMonotonicMs();
    const StatusCode scan =
        YaraLib::Scan(content.GetData(), content.GetSize(), path, signatureKey,
                      FileScore::kSignatureScanTimeoutMs, false, true, shared.allMatches);
    elapsed = PlatformTime::GetMonotonicMs() - started;
    if (scan != StatusCode::Success) {
      NV_TRACE_SET(scan);
      shared.scanFailed = true;
    }
  }
  result.signatures = YaraLib::FilterMatchesByArtifact(shared.allMatches, ruleSet);
  NV_LOG(LogDebug, "Matched %zu signatures against %s in %llums", result.signatures.size(),
         path.c_str(), static_cast<unsigned long long>(elapsed));
  if (!result.signatures.empty()) result.malicious = true;
  return StatusCode::Success;
}

bool IsBenignVerdict(const FileScoreResult& result) {
  return result.valid && !result.userBlocklisted && !result.malicious;
}

// The row's verdicts for this version of the file: same modification and change time. Rows are
// written only for versions no later change can share those with.
StatusCode ReadCachedVerdict(const std::string& path, const ScoredFileVersion& version,
                             VerdictRow& out) {
  std::string modifiedTs, changedTs;
  StatusCode status = FormatModifiedTs(version.modified, modifiedTs);
  if (status == StatusCode::Success) status = FormatModifiedTs(version.changed, changedTs);
  if (status != StatusCode::Success) return status;
  FileCache::SettlePendingRowWrites(path, FileCache::RowWrite::Verdict, modifiedTs, changedTs);
  FileCache::Shared& shared = FileCache::State();
  ReadLocked locked(shared.lock);
  if (shared.stopping.load()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
  if (shared.current == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  std::vector<VerdictRow> rows;
  status = shared.current->QueryVerdictRows(
      rows,
      "SELECT PATH, MODIFIED_TS, PRODUCTION_ARTIFACTS_HASH, PRODUCTION_RESULT_IS_VALID, "
      "PRODUCTION_KNOWN_BENIGN, PRODUCTION_USER_BLOCKLIST_WAS_ON, DIAGNOSTIC_ARTIFACTS_HASH, "
      "DIAGNOSTIC_RESULT_IS_VALID, DIAGNOSTIC_KNOWN_BENIGN FROM FILE WHERE PATH = ? AND "
      "MODIFIED_TS = ? AND CHANGED_TS = ?",
      {path, modifiedTs, changedTs});
  if (status != StatusCode::Success) return status;
  if (rows.size() != 1) NV_RETURN_TRACED(StatusCode::NotFound);
  out = std::move(rows[0]);
  return StatusCode::Success;
}

StatusCode WriteCachedVerdict(const std::string& path, const ScoredFileVersion& version,
                              const FileScoreResult& production, const FileScoreResult& diagnostic,
                              bool userBlocklistOn) {
  std::string modifiedTs, changedTs;
  StatusCode status = FormatModifiedTs(version.modified, modifiedTs);
  if (status == StatusCode::Success) {
    status = FormatChangedTs(version.changed, version.observed, changedTs);
  }
  if (status != StatusCode::Success) return status;
  const int productionValid = production.valid ? 1 : 0;
  const int productionBenign = (!production.valid || IsBenignVerdict(production)) ? 1 : 0;
  const int diagnosticValid = diagnostic.valid ? 1 : 0;
  const int diagnosticBenign = (!diagnostic.valid || IsBenignVerdict(diagnostic)) ? 1 : 0;
  return FileCache::UpdateFileRow(
      FileCache::RowWrite::Verdict, path, modifiedTs, changedTs,
      [path, productionHash = production.artifactsHash, productionValid, productionBenign,
       userBlocklist = userBlocklistOn ? 1 : 0, diagnosticHash = diagnostic.artifactsHash,
       diagnosticValid, diagnosticBenign](Database& db) {
        return db.ExecBound(
            "UPDATE FILE SET PRODUCTION_ARTIFACTS_HASH = ?, PRODUCTION_RESULT_IS_VALID = ?, "
            "PRODUCTION_KNOWN_BENIGN = ?, PRODUCTION_USER_BLOCKLIST_WAS_ON = ?, "
            "DIAGNOSTIC_ARTIFACTS_HASH = ?, DIAGNOSTIC_RESULT_IS_VALID = ?, "
            "DIAGNOSTIC_KNOWN_BENIGN = ?, FILESCORE_TS = datetime('now') WHERE PATH = ?",
            {productionHash, productionValid, productionBenign, userBlocklist, diagnosticHash,
             diagnosticValid, diagnosticBenign, path});
      });
}

void TakeCachedVerdict(FileScoreResult& result, const std::string& artifactsHash) {
  result.valid = true;
  result.userBlocklisted = false;
  result.malicious = false;
  result.artifactsHash = artifactsHash;
}

}  // namespace

StatusCode FileScoreExeEvent::Classify(const std::shared_ptr<Value::Map>& document) {
  FileScore::State& state = FileScore::GetState();
  const std::string& path = GetPath();
  StatusCode status = StatusCode::Success;
  bool productionComputed = false;
  bool diagnosticComputed = false;
  bool userBlocklistOn = false;
  bool productionOn = false;
  bool diagnosticOn = false;
  {
    ReadLocked locked(state.lock);
    userBlocklistOn = state.production.userBlocklist;
    if (!GetFileObject()) return StatusCode::InvalidState;
    if (!document) return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
    const std::shared_ptr<MalwareModel>& carrier =
        state.productionModel ? state.productionModel : state.diagnosticModel;
    if (carrier && carrier->documents) {
      Value::Map copy;
      if (copy.CopyFrom(*carrier->documents) == StatusCode::Success) {
        document->SetMap("Zivededi", copy);
      }
    }
    production.valid = false;
    diagnostic.valid = false;
    productionOn = state.production.detection;
    diagnosticOn = state.diagnostic.detection;
    if (productionOn || diagnosticOn) {
      bool productionCached = false;
      bool diagnosticCached = false;
      VerdictRow row;
      if (path.empty()) {
        NV_TRACE_SET(StatusCode::InvalidFile);
      } else if (HasVersion() && ReadCachedVerdict(path, Version(), row) == StatusCode::Success) {
        if (state.productionModel &&
            row.production_artifacts_hash == state.productionModel->artifactsHash &&
            row.production_result_is_valid && row.production_known_benign &&
            (row.production_user_blocklist_was_on || !userBlocklistOn)) {
          TakeCachedVerdict(production, row.production_artifacts_hash);
          productionCached = true;
        }
        if (state.diagnosticModel &&
            row.diagnostic_artifacts_hash == state.diagnosticModel->artifactsHash &&
            row.diagnostic_result_is_valid && row.diagnostic_known_benign) {
          TakeCachedVerdict(diagnostic, row.diagnostic_artifacts_hash);
          diagnosticCached = true;
        }
      }
      ClassifyShared shared;
      bool skipDiagnostic = false;
      const auto& content = Content();
      if (productionOn) {
        if (productionCached) {
          NV_LOG(LogDebug, "Classified (%s) [%s] Score: [%8.6f] Threshold: [%8.6f]", "cached",
                 path.c_str(), static_cast<double>(production.score), production.threshold);
        } else if (!state.productionModel || !content || content->GetSize() == 0) {
          status = StatusCode::InvalidState;
          NV_LOG(LogDebug, "Failed to classify [%s]", path.c_str());
        } else {
          status = MatchModelSignatures(*document, *content, path, *state.productionModel,
                                        MalwareModelNames::Production().ruleSet,
                                        state.signatureKey, shared, production);
          if (status == StatusCode::Success) {
            production.valid = true;
            productionComputed = true;
            NV_LOG(LogDebug, "Classified (%s) [%s] Score: [%8.6f] Threshold: [%8.6f]",
                   "calculated", path.c_str(), static_cast<double>(production.score),
                   production.threshold);
          } else {
            NV_LOG(LogDebug, "Failed to classify [%s]", path.c_str());
            if (status == StatusCode::ProcessIsTrusted && diagnosticOn) {
              NV_LOG(LogDebug, "File is trusted [%s]", path.c_str());
              skipDiagnostic = true;
            }
          }
        }
      }
      if (diagnosticOn && !skipDiagnostic) {
        if (diagnosticCached) {
          NV_LOG(LogDebug, "Classified diagnostic (cached) [%s] Score: [%8.6f] Threshold: [%8.6f]",
                 path.c_str(), static_cast<double>(diagnostic.score), diagnostic.threshold);
        } else if (state.diagnosticModel && content && content->GetSize() > 0 &&
                   MatchModelSignatures(*document, *content, path, *state.diagnosticModel,
                                        MalwareModelNames::Diagnostic().ruleSet,
                                        state.signatureKey, shared,
                                        diagnostic) == StatusCode::Success) {
          diagnostic.valid = true;
          diagnosticComputed = true;
          NV_LOG(LogDebug,
                 "Classified diagnostic (calculated) [%s] Score: [%8.6f] Threshold: [%8.6f]",
                 path.c_str(), static_cast<double>(diagnostic.score), diagnostic.threshold);
        } else {
          NV_LOG(LogDebug, "Failed to diagnostic classify [%s]", path.c_str());
        }
      }
      scanIncomplete = shared.scanFailed;
    }
  }
  const bool allBenign =
      (!productionOn || IsBenignVerdict(production)) && (!diagnosticOn || IsBenignVerdict(diagnostic));
  const bool anyComputed = (productionOn && productionComputed) ||
                           (diagnosticOn && diagnosticComputed);
  if (allBenign && anyComputed && !scanIncomplete && HasVersion()) {
    NV_LOG(LogDebug, "Caching result for %s", path.c_str());
    const StatusCode written =
        WriteCachedVerdict(path, Version(), production, diagnostic, userBlocklistOn);
    if (written != StatusCode::Success) NV_TRACE_SET(written);
  } else if (productionOn || diagnosticOn) {
    NV_LOG(LogDebug, "Not caching result for %s", path.c_str());
  }
  if (status == StatusCode::Success) classified = true;
  return status;
}
