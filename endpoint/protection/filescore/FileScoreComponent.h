#pragma once

#include <memory>
#include <string>

#include "ArtifactContents.h"
#include "ArtifactMap.h"
#include "FileScore.h"
#include "PolicyResponse.h"
#include "StatusCode.h"

class PolicyFileScore;
namespace Value {
class Map;
}

// The component "fileScore": its start and stop, the configure step of its policy section, the
// switching of the fanotify capture and the signature loads.
namespace FileScore {

// Where the component switches the capture of file events; tests put a recording one in.
class CapturePort {
 public:
  virtual ~CapturePort() = default;
  virtual StatusCode Start() = 0;
  virtual void Stop() = 0;
  // The capture gave up on a potential deadlock.
  virtual bool Disabled() = 0;
};
// nullptr restores the agent's event sources.
void SetCapturePort(std::shared_ptr<CapturePort> port);

const char* Name();
StatusCode Start();
void Stop();
// Always 0: each model's outcome is its policy action's status in the response.
StatusCode Configure(const PolicyFileScore* section, const ArtifactMap& artifacts,
                     Value::Map& response);
void ReportProtectionStatus(StatusCode status, PolicyAction action, const ModelSettings* settings,
                            Value::Map& response);
StatusCode ValidateArtifacts(const ArtifactContents& contents, std::string& message);
StatusCode ValidateUserArtifacts(const ArtifactContents& contents, std::string& message);
void DiagnosticAlertThreadMain();
// The deadlock guard over a given state of the capture.
StatusCode CheckDeadlockGuardOf(bool disabled, Value::Map& response);

}  // namespace FileScore
