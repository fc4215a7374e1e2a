#pragma once

// The test-mode switches the capture reads. The service installs readers of its own state, so
// this library never links it; without a reader a switch is off.
namespace FanotifyQa {

using Switch = bool (*)();

void SetHangSyncPath(Switch reader);
void SetIgnoreDefaults(Switch reader);
bool HangSyncPath();
bool IgnoreDefaults();

}  // namespace FanotifyQa
