#include <gtest/gtest.h>
#include <signal.h>

#include "Certificates.h"
#include "TransportSocket.h"

namespace {

// No test reads the host's trust store, and no wait lasts the service's 30 seconds.
class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    Certificates::SetRootSources({{}, {}});
    Comms::Transport::SetIoWaitSeconds(2);
  }
};

const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

}  // namespace
