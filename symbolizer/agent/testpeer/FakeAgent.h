#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "Pki.h"
#include "norvane-agent-client.pb.h"

namespace agent::testpeer {

struct FakeAgentOptions {
  bool tls = true;                     // mutual TLS from a PKI of its own
  std::string unixPath{};              // listen there instead of <host>:0
  std::string host = "127.0.0.1";      // the TCP address to listen on
  std::shared_ptr<trovex::Clock> clock{};  // stamps stream openings; the system clock when unset
  std::string token = "fake-agent-token";
};

// The management agent's side of the agent-control protocol, in process. Each CheckinV2 stream
// plays the scripted steps in order; everything the client sends is recorded.
class FakeAgent {
 public:
  explicit FakeAgent(FakeAgentOptions options = {});
  ~FakeAgent();

  std::string Address() const;
  const Pki& GetPki() const;
  // A start-up message that connects a client to this agent, with a client certificate.
  proto::StartUpInfo StartUpInfo() const;

  // Scripted steps, taken by the open CheckinV2 stream or, with none open, the next one.
  void Send(const proto::CheckinExpected& message);
  // Ends the open (or next) stream from the agent's side.
  void Break();
  // The next n CheckinV2 streams are refused at once with UNAVAILABLE.
  void Refuse(int n);

  // Actions stream steps, as for CheckinV2.
  void SendAction(const proto::ActionRequest& request);
  void BreakActions();
  // Every ActionResponse with the number of the Actions stream it came on (from 0).
  std::vector<std::pair<int, proto::ActionResponse>> ActionResponses() const;
  bool WaitActionStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitActionResponses(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<proto::CheckinObserved> Observed() const;
  // Waits until at least n CheckinObserved messages were recorded; false on time-out.
  bool WaitObserved(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the recorded messages satisfy the predicate; false on time-out.
  bool WaitObservedUntil(const std::function<bool(const std::vector<proto::CheckinObserved>&)>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The clock's time at each CheckinV2 stream opening, refused ones included.
  std::vector<trovex::Clock::TimePoint> StreamOpenings() const;
  bool WaitStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // What the client sent that no client may send (wrong token, a pid).
  std::vector<std::string> Surprises() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::testpeer
