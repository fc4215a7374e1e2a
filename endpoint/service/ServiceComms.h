#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "StatusCode.h"

// The local command channel between the command-line tool and the running service: one Unix
// stream socket in the cache directory, one connection per command. A request is a 4-byte
// header (version 1, u16 payload length, u8 command id) and its payload; the reply a 7-byte
// header (version 1, u16 payload length, s32 command status) and its payload, little-endian.
namespace ServiceComms {

enum Command : uint8_t {
  MemoryDump = 3,
  StopService = 4,
  Probe = 5,
  Diagnostics = 7,
  SendMetadata = 8,
  WriteMetrics = 9,
  TestOutput = 10,
  Status = 11,
  HealthCheck = 12,
};

constexpr size_t kMaxRequestPayload = 65535;
constexpr size_t kMaxReplyPayload = 65528;
constexpr size_t kDefaultMaxHandlers = 16;
constexpr uint32_t kDefaultReadDeadlineMs = 5000;

// <cache>/NorvaneEndpointServiceCommsSocket and <cache>/NorvaneEndpointMetrics.json.
std::filesystem::path GetSocketPath();
std::filesystem::path GetMetricsFilePath();

// One exchange. The result is the exchange's status: Denied when no service listens,
// NotPermitted (and nothing sent) when the listener runs as neither root nor our own user,
// IoError when no whole reply comes within timeoutMs (and a second of grace). Only on success
// are commandStatus and reply written.
StatusCode SendCommand(const std::filesystem::path& socketPath, uint32_t timeoutMs,
                       uint8_t command, const std::string& payload, int32_t& commandStatus,
                       std::string& reply);
// The same at GetSocketPath().
StatusCode SendCommand(uint32_t timeoutMs, uint8_t command, const std::string& payload,
                       int32_t& commandStatus, std::string& reply);

// For a command line whose exchange failed with Denied: prints that the service is not running,
// or that there is no installation at all.
void PrintWhyUnreachable(StatusCode sent);

// A handler runs on a dispatch thread of its own; its status becomes the reply's command status.
using Handler = std::function<StatusCode(const std::string& request, std::string& reply)>;

// Ids 1 to 13; AlreadyExists when the id has a handler. Register before Start.
StatusCode RegisterHandler(uint8_t command, Handler handler);
void RemoveAllHandlers();

// Called by a handler: the action runs once the reply has been written (at once outside a
// handler), so a handler that stops the service still answers.
void AfterReply(std::function<void()> action);

// How many handlers run at once (beyond that a request gets CreateThreadFailed) and how long a
// client has to send its whole request. 0 keeps the default.
void SetLimits(size_t maxHandlers, uint32_t readDeadlineMs);

// The server of the running service at GetSocketPath(), or at the given path. AlreadyRunning
// when a live server answers there. Only root and the service's own user are served.
StatusCode Start();
StatusCode StartAt(const std::filesystem::path& socketPath);
// Stops accepting, waits for the handlers under way, removes the socket file and every handler.
// Requests that arrive once the service is asked to stop get Canceled.
void Shutdown();

}  // namespace ServiceComms
