// What the kernel tests of the events component need of the machine and of each other.
#pragma once

#include <functional>
#include <string>

#include "support/FanotifyHarness.h"

// Empty when the tests can run here, else why they are skipped.
std::string KernelSkipReason();

// Empty unless this runs in a chroot below the root of its mount namespace: the capture names
// paths from that root, so they do not match the paths the tests see.
std::string ChrootSkipReason();

// Stops the watchers and waits until the enrichment thread has processed everything queued
// before, so a later test of the same process sees none of this one's events. False when that
// did not happen in time.
bool SettleCapture();

// Polls the condition every 20 ms until it holds or the seconds have passed; its last answer.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 10);
