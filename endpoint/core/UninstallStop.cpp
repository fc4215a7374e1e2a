#include "UninstallStop.h"

std::atomic<uint8_t> UninstallStopRequested{0};
