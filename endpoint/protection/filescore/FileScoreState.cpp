#include "FileScore.h"
#include "FileScoreShared.h"

namespace FileScore {

State& GetState() {
  static State state;
  return state;
}

void StoreSettings(State& state, const ModelSettings& production, const ModelSettings& diagnostic) {
  state.production = production;
  state.diagnostic = diagnostic;
  state.productionDetection.store(production.detection);
  state.productionPrevention.store(production.prevention);
  state.diagnosticDetection.store(diagnostic.detection);
  EventSettings events = GetEventSettings();
  events.productionPrevention = production.prevention;
  events.captureSamples = diagnostic.capture;
  SetEventSettings(events);
}

}  // namespace FileScore
