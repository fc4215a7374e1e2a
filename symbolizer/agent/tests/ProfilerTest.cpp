#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Pprof.h"

namespace agent::pprof {
namespace {

// The number of samples (field 2) in a gzipped profile's wire form.
int SampleCount(const Result<std::string>& gzipped) {
  EXPECT_TRUE(gzipped.ok());
  if (!gzipped.ok()) return -1;
  auto raw = Gunzip(gzipped.value());
  EXPECT_TRUE(raw.ok());
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(raw.value()));
  int samples = 0;
  for (int i = 0; i < fields.field_count(); ++i) samples += fields.field(i).number() == 2 ? 1 : 0;
  return samples;
}

void WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(flag.load());
}

// A thread that holds its signals while the stacks are taken answers after the request ended:
// that answer must neither end the process nor count in a later profile.
TEST(ThreadStacksProfile, AThreadThatAnswersLateIsLeftOutAndLeavesTheProcessRunning) {
  std::atomic<bool> blocked{false}, release{false}, unblocked{false}, finish{false};
  std::thread late([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    blocked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pending request is delivered here, after its wait ended.
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    unblocked = true;
    while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  WaitFor(blocked);
  const int whileBlocked = SampleCount(Lookup("threads"));
  release = true;
  WaitFor(unblocked);
  const int afterwards = SampleCount(Lookup("threads"));
  finish = true;
  late.join();
  EXPECT_GE(whileBlocked, 1);
  EXPECT_EQ(afterwards, whileBlocked + 1);
  EXPECT_EQ(SampleCount(Lookup("threads")), whileBlocked);
}

}  // namespace
}  // namespace agent::pprof
