#include "AlertBuilders.h"

#include <time.h>

#include <string>

#include "AlertDetails.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "TraceStatus.h"
#include "User.h"
#include "Value.h"

namespace {

constexpr DocumentKind kProductionAlert = AlertBuilders::kProductionAlertKind;
constexpr DocumentKind kDiagnosticAlert = AlertBuilders::kDiagnosticAlertKind;

StatusCode Build(const AlertBuilders& builders, std::shared_ptr<Value::Map>& alert,
                 DocumentKind kind, bool production) {
  if (!alert) alert = std::make_shared<Value::Map>();
  if (!alert) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  Value::Map& document = *alert;
  if (builders.start != nullptr && document.IsEmpty()) {
    KDS::StartFromEnvelope(document, *builders.start);
  } else if (builders.envelopes != nullptr && document.IsEmpty()) {
    KDS::StartFromEnvelope(document, builders.envelopes->Of(kind));
  } else if (const StatusCode status = KDS::WriteEnvelope(document, kind);
             status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
  }
  timespec now{};
  if (const StatusCode status = PlatformTime::GetRealTime(now); status != StatusCode::Success)
    NV_TRACE_CLEANUP(status);
  KDS::StampAt(document, now);
  KDSEvent::SetId(document);
  std::string outcome = "success";
  KDSEvent::SetOutcome(document, outcome);
  for (const AlertBuilders::Step& step : builders.steps) {
    // The diagnostic builder treats a missing step like the production one.
    if (!step) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    AlertBuilders::Step copy = step;
    if (const StatusCode status = copy(alert, production); status != StatusCode::Success)
      NV_RETURN_TRACED(status);
  }
  for (const AlertBuilders::Condition& condition : builders.conditions) {
    AlertBuilders::Condition copy = condition;
    if (!copy || !copy(alert, production)) NV_RETURN_TRACED(StatusCode::RequiredConditionNotMet);
  }
  return StatusCode::Success;
}

}  // namespace

// The envelope of a kind stays good from event to event while what it is written from stays
// the same; this thread keeps the last one of each kind.
std::shared_ptr<const Value::Map> AlertEnvelopes::SharedOf(int32_t kind) {
  for (const auto& [written, envelope] : written_) {
    if (written == kind) return envelope;
  }
  return written_.emplace_back(kind, KDS::KeptEnvelope(kind)).second;
}

StatusCode AlertBuilders::BuildProductionAlert(const AlertBuilders& builders,
                                               std::shared_ptr<Value::Map>& alert) {
  return Build(builders, alert, kProductionAlert, true);
}

StatusCode AlertBuilders::BuildDiagnosticAlert(const AlertBuilders& builders,
                                               std::shared_ptr<Value::Map>& alert) {
  return Build(builders, alert, kDiagnosticAlert, false);
}

AlertBuilders::Step AlertBuilders::ProcessStep(uint64_t pid, uint32_t flags) {
  return [pid, flags](std::shared_ptr<Value::Map>& alert, bool) -> StatusCode {
    if (!alert) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    Value::Map process;
    if (const StatusCode status = alert->GetOrAddMap("process", process);
        status != StatusCode::Success) {
      NV_RETURN_TRACED(status);
    }
    ProcessDetails details;
    FileClassifier::AddProcessSection(process, details, pid, false, flags);
    if (details.userName) {
      User::AddUserFields(*alert, *details.userName, details.userDomain.value_or(""));
    }
    return StatusCode::Success;
  };
}
