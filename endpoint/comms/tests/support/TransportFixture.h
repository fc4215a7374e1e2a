#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ProxySettings.h"
#include "TransportSocket.h"

// Output connections go direct unless a test routes them; the table is restored afterwards.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { Route({"none"}); }
  void TearDown() override { ProxySettings::Instance().RestoreDefaultTable(); }

  static void Route(const std::vector<std::string>& sources) {
    ProxySettings::Instance().SetLookupTableOverride(ProxyKindOutput, sources);
  }
  static void UseOutputProxy(const std::string& url) {
    ProxySettings::Instance().Set(2, url, false);
    Route({"output"});
  }

  static Comms::Transport::SocketConfig Config(const std::string& address,
                                               const TlsConfig& tls = TlsConfig()) {
    Comms::Transport::SocketConfig config;
    config.address = address;
    config.tls = tls;
    return config;
  }

  // Sends text and reads the same number of bytes back.
  static std::string Echo(Comms::Transport::SocketIface& socket, const std::string& text) {
    size_t sent = 0;
    EXPECT_EQ(socket.Send(text.data(), text.size(), &sent), 0);
    EXPECT_EQ(sent, text.size());
    std::string back;
    char buffer[256];
    while (back.size() < text.size()) {
      size_t received = 0;
      if (socket.Receive(buffer, sizeof buffer, &received) != 0) break;
      back.append(buffer, received);
    }
    return back;
  }

  template <typename Predicate>
  static bool Eventually(Predicate predicate) {
    for (int i = 0; i < 300 && !predicate(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return predicate();
  }
};
