// What the kernel tests of the events component need of the machine and of each other.
#pragma once

#include <functional>
#include <string>

// Empty when the tests can run here, else why they are skipped.
std::string KernelSkipReason();

// Stops the watchers and waits until the enrichment thread has processed everything queued
// before, so a later test of the same process sees none of this one's events. False when that
// did not happen in time.
bool SettleCapture();

// Polls the condition every 20 ms until it holds or the seconds have passed; its last answer.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 10);

// Runs body in a forked child with a private mount namespace and a ramfs at dir. The body's
// text is empty on success, starts with "skip: " when the kernel refuses, and names the fault
// otherwise; the child is killed after 30 seconds.
std::string RunInPrivateMounts(const std::function<std::string(const std::string& dir)>& body);

// Passes on an empty result, skips on "skip: ...", fails with the text otherwise.
void ExpectPassedOrSkip(const std::string& result);
