// The connection thread: bootstrap, channel, READY wait, supervision and teardown, forever.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "AgentBootstrap.h"
#include "AgentComms.h"
#include "AgentStreams.h"
#include "HostIsolationHook.h"
#include "TraceStatus.h"
#include "norvane-agent-client.pb.h"

namespace AgentComms {
namespace {

struct Counters {
  uint64_t bootstrapFailures = 0;
  uint64_t channelFailures = 0;
  bool orphanReported = false;
  bool agentStartTried = false;

  void EndRun() {
    bootstrapFailures = 0;
    orphanReported = false;
    agentStartTried = false;
  }
};

void OnBootstrapFailure(StatusCode status, Counters& counters) {
  State& state = Comms();
  NV_LOG(LogWarning, "Failed to establish stage 1 connection to agent");
  NV_LOG(LogError, "Unable to retrieve connection info from Agent(%s)", StatusCode::GetName(status));
  state.wakeEvent.Wait(state.timings.bootstrapFailureMs);
  const uint64_t before = counters.bootstrapFailures;
  if (before >= state.orphanFailureThreshold && !counters.orphanReported) {
    if (!counters.agentStartTried && state.attemptToStartAgent) {
      const std::shared_ptr<AgentHost> host = Host();
      const StatusCode started =
          host->AgentServiceExists() ? host->StartAgentService() : StatusCode(StatusCode::NotFound);
      if (started == StatusCode::Success) {
        NV_LOG(LogInfo, "Agent service is running, waiting for connection");
        counters.bootstrapFailures = before + 1 - std::min<uint64_t>(before + 1, state.orphanFailuresAfterStart);
        counters.agentStartTried = true;
        return;
      }
      if (started == StatusCode::AlreadyRunning) {
        NV_LOG(LogDebug, "Agent service is already running.");
      } else if (started == StatusCode::NotFound) {
        NV_LOG(LogError, "Agent service not found.");
      } else {
        NV_LOG(LogError, "Agent start attempt failed, error %s", StatusCode::GetName(started));
      }
    }
    NV_LOG(LogWarning, "Connection to Agent failed %zd times. Reporting orphaned status to Hubrik.",
           static_cast<size_t>(before + 1));
    if (Host()->SendUnenroll() == StatusCode::Success) counters.orphanReported = true;
    HostIsolationHook::MarkOrphaned();
  }
  counters.bootstrapFailures = before + 1;
}

void StartWorker(Thread& thread, ThreadBody body, Connection& connection, const char* failure) {
  if (thread.Start(body, &connection) != StatusCode::Success) {
    NV_LOG(LogError, "%s", failure);
    NV_LOG(LogError, "Abort");
    abort();
  }
}

void JoinWorker(Thread& thread, const char* finished) {
  if (!thread.IsRunning()) return;
  thread.Join();
  NV_LOG(LogDebug, "%s", finished);
}

enum class Cycle { Next, End };

Cycle RunCycle(Counters& counters, intptr_t& result) {
  State& state = Comms();
  const Timings& timings = state.timings;
  if (state.stopping) {
    result = 0;
    return Cycle::End;
  }
  proto::StartUpInfo info;
  const StatusCode bootstrap = Bootstrap(info);
  if (bootstrap != StatusCode::Success) {
    OnBootstrapFailure(bootstrap, counters);
    return Cycle::Next;
  }
  if (counters.channelFailures > 2 && !GrpcLogExposed()) {
    NV_LOG(LogInfo,
           "Connection to Agent failed %zd times consecutively. Exposing GRPC log until "
           "connection becomes successful.",
           static_cast<size_t>(counters.channelFailures));
    ExposeGrpcLog(true);
  }
  NV_LOG(LogDebug, "Connection Info:");
  NV_LOG(LogDebug, "    Addr: %s", info.addr().c_str());
  NV_LOG(LogDebug, "    ServerName: %s", info.server_name().c_str());
  if (info.addr().empty()) {
    NV_LOG(LogError, "Agent did not specify a connection address.  Retrying.");
    state.wakeEvent.Wait(timings.emptyAddressMs);
    counters.EndRun();
    return Cycle::Next;
  }

  Connection connection;
  const StatusCode made = MakeLink(info, connection.link);
  if (made != StatusCode::Success) {
    NV_TRACE_CLEANUP(made);
    result = made;
    return Cycle::End;
  }

  NV_LOG(LogInfo, "Connecting to Agent.");
  int32_t linkState = GetLinkState(*connection.link, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.readyDeadlineMs);
  NV_LOG(LogInfo, "Establishing agent GRPC connection");
  while (linkState != Ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      NV_LOG(LogError, "Agent GRPC connection failed to establish within deadline(%lus)",
             static_cast<unsigned long>(timings.readyDeadlineMs / 1000));
      break;
    }
    if (state.stopping) {
      result = 0;
      return Cycle::End;
    }
    NV_LOG(LogInfo, "Waiting for agent GRPC connection to be READY, current state: %s",
           LinkStateName(linkState));
    WaitLinkChange(*connection.link, linkState, timings.readySliceMs);
    linkState = GetLinkState(*connection.link, true);
  }
  if (GetLinkState(*connection.link, true) != Ready) {
    ++counters.channelFailures;
    counters.EndRun();
    return Cycle::Next;
  }

  if (info.has_agent_info()) {
    NV_LOG(LogInfo, "Agent GRPC connection established. %s%s%s", info.agent_info().version().c_str(),
           info.agent_info().snapshot() ? " SNAPSHOT" : "",
           info.agent_info().unprivileged() ? " unprivileged" : "");
  } else {
    NV_LOG(LogInfo, "Agent GRPC connection established.");
  }
  ExposeGrpcLog(false);
  NotifyConnectionChange();
  state.connected = true;
  {
    AgentConnectionInfo& known = AgentConnectionInfo::Instance();
    WriteLocked locked(known.lock);
    *known.startUpInfo = info;
  }
  Thread checkin("checkinAPIThread");
  Thread actions("actionsAPIThread");
  StartWorker(checkin, &CheckinWorker, connection, "Unable to start Checkin API thread.");
  StartWorker(actions, &ActionsWorker, connection, "Unable to start Action API thread.");

  for (;;) {
    if (state.stopping) {
      NV_LOG(LogDebug, "Shutdown triggered.");
      break;
    }
    state.wakeEvent.Wait(timings.superviseMs);
    if (GetLinkState(*connection.link, true) != Ready) break;
  }

  state.connected = false;
  state.agentPid = -1;
  NotifyConnectionChange();
  connection.closed = true;
  // A worker blocked in a read of a stream that outlived the channel would never see `closed`.
  CancelStream(kCheckinStream);
  CancelStream(kActionsStream);
  NV_LOG(LogDebug, "Connection context done.");
  JoinWorker(checkin, "CheckIn thread worker finished.");
  JoinWorker(actions, "Actions thread worker finished.");
  counters.channelFailures = 0;
  counters.EndRun();
  return Cycle::Next;
}

}  // namespace

intptr_t ConnectionThread(void*) {
  Counters counters;
  intptr_t result = 0;
  while (RunCycle(counters, result) == Cycle::Next) {
  }
  Comms().connectionResult = result;
  return result;
}

}  // namespace AgentComms
