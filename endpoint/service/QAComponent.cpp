#include "PolicyConfig.h"
#include "PolicyQa.h"
#include "QA.h"
#include "TraceStatus.h"

namespace QA {

namespace {

StatusCode ConfigureFromPolicy(const std::shared_ptr<const PolicySection>& section,
                               const ArtifactMap&, Value::Map&) {
  const auto* qa = dynamic_cast<const PolicyQa*>(section.get());
  if (qa == nullptr) return Configure(nullptr);
  Section settings;
  settings.settings = qa->settings;
  settings.proxyLookupOverride = qa->proxyLookupOverrides;
  return Configure(&settings);
}

}  // namespace

StatusCode Init() {
  const StatusCode status = PolicyConfig::RegisterConfigurationCallback("qa", &ConfigureFromPolicy);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    Shutdown();
  }
  return status;
}

}  // namespace QA
