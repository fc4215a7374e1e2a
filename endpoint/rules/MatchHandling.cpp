#include <string>

#include "AlertBuilders.h"
#include "DocumentOutput.h"
#include "Exceptionlist.h"
#include "KDSEvent.h"
#include "Log.h"
#include "PolicyWords.h"
#include "RuleDetection.h"
#include "RuleNotification.h"
#include "RulesEngine.h"
#include "TraceStatus.h"
#include "Trust.h"
#include "VM_Filter.h"
#include "Value.h"

namespace RulesEngine {

namespace {

using PolicyWords::TrueFalse;

// The rules of a set hold one status, replaced whole when it changes: their alerts share one
// sealed copy of it per thread.
Value::Ptr StatusSection(const std::shared_ptr<const Value::Map>& status) {
  struct Kept {
    std::shared_ptr<const Value::Map> status;  // keeps its address from naming another status
    Value::Ptr section;
  };
  thread_local Kept kept[2];
  thread_local size_t next = 0;
  for (const Kept& k : kept) {
    if (k.status == status) return k.section;
  }
  auto copy = std::make_shared<Value::Map>();
  copy->CopyFrom(*status);
  Value::Seal(*copy);
  kept[next++ % 2] = Kept{status, copy};
  return copy;
}

}  // namespace

StatusCode Engine::HandleMatch(uint8_t kind, const RulqLib::QueryMatch& match) {
  EventDocuments documents;
  return HandleMatch(kind, match, documents);
}

StatusCode Engine::HandleMatch(uint8_t kind, const RulqLib::QueryMatch& match,
                               EventDocuments& documents) {
  std::shared_ptr<BehaviorRule> rule;
  {
    ReadLocked locked(lock_);
    const auto set = ruleSets_.find(kind);
    if (set == ruleSets_.end()) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return StatusCode::Success;
    }
    const auto found = set->second.find(match.ruleId);
    if (found == set->second.end()) {
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      return StatusCode::Success;
    }
    rule = found->second;
  }
  const bool diagnostic = kind == Diagnostic;
  AlertBuilders builders;
  builders.envelopes = &documents.Envelopes();
  // Every alert of the rule starts from the same head, so it is written once per thread.
  const DetectionHead& head =
      HeadOf(rule, !diagnostic,
             documents.Envelopes().SharedOf(diagnostic ? AlertBuilders::kDiagnosticAlertKind
                                                       : AlertBuilders::kProductionAlertKind));
  builders.start = head.document.get();
  builders.steps.emplace_back(
      [&rule, &match, &documents, &head](std::shared_ptr<Value::Map>& alert, bool production) {
        return BuildDetection(*rule, match, alert, production, documents, &head);
      });
  std::shared_ptr<Value::Map> alert;
  const StatusCode built = diagnostic ? AlertBuilders::BuildDiagnosticAlert(builders, alert)
                                      : AlertBuilders::BuildProductionAlert(builders, alert);
  bool trusted = false;
  bool sent = false;
  bool pending = false;
  if (built != StatusCode::Success) {
    NV_TRACE_CLEANUP(built);
  } else {
    {
      ReadLocked locked(lock_);
      if (rule->endpointStatus) {
        alert->Set("Zivededi", StatusSection(rule->endpointStatus));
      } else {
        NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
      }
    }
    const auto allowed = [this](const char* feature) {
      return hooks_.cloudFeatureAllowed ? hooks_.cloudFeatureAllowed(feature) : false;
    };
    const auto submit = [this, &rule, &alert, diagnostic](int32_t source, bool wait) -> int32_t {
      if (!hooks_.submitReputation) {
        NV_TRACE_CLEANUP(StatusCode::NotPermitted);
        return 0;
      }
      return hooks_.submitReputation(source, source == 0 ? rule->id : std::string(), *alert,
                                     diagnostic, wait);
    };
    if (Exceptionlist::Global().MatchesAlert(*alert)) {
      trusted = true;
    } else if (Trust::HasEntries() && Trust::IsTrusted(*alert)) {
      // The lists as they are now: one changed since the events were seen still counts.
      trusted = true;
    } else if (!rule->reputation) {
      if (allowed("sample-collection")) submit(5, false);
    } else if (!savedReputation_.load()) {
      if (allowed("sample-collection")) submit(0, false);
      trusted = true;
    } else if (!allowed("reputation-lookup") || submit(0, true) != 1) {
      trusted = true;
    }
    if (!trusted) {
      if (!rule->actions.empty() && (diagnostic || rule->mode == 2) && hooks_.startResponse) {
        const StatusCode started = hooks_.startResponse(rule, alert);
        if (started != StatusCode::Success) NV_TRACE_CLEANUP(started);
        pending = true;
      } else {
        KDSEvent::SetRiskScore(*alert, 99);
        KDSEvent::SetSeverity(*alert, 99);
        if (!diagnostic) NotifyEndUser(*alert, false, hooks_.notify);
        const StatusCode queued = Comms::EnqueueDocument(*alert, false);
        if (queued == StatusCode::Success) {
          sent = true;
        } else {
          NV_TRACE_CLEANUP(queued);
        }
      }
    }
  }
  if (!diagnostic) {
    NV_LOG(LogInfo, "production rule match:");
    NV_LOG(LogInfo, "  id:         %s", rule->id.c_str());
    NV_LOG(LogInfo, "  name:       %s", rule->name.c_str());
    NV_LOG(LogInfo, "  trusted:    %s", TrueFalse(trusted));
    if (!trusted) {
      if (pending) {
        NV_LOG(LogInfo, "  alert sent: pending response action");
      } else {
        NV_LOG(LogInfo, "  alert sent: %s", TrueFalse(sent));
      }
    }
  }
  return StatusCode::Success;
}

}  // namespace RulesEngine
