#include "MemoryDump.h"

#include <cstdio>

#include "ServiceComms.h"
#include "TraceStatus.h"

namespace MemoryDump {

namespace {
constexpr uint64_t kReplyMarginMs = 10000;
}

std::string MemoryDumpRequest::Encode() const {
  std::string bytes(kSize, '\0');
  bytes[0] = compress ? 1 : 0;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(timeoutMs >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<char>(type >> (8 * i));
  return bytes;
}

StatusCode RequestDump(bool compress, uint64_t timeoutMs) {
  MemoryDumpRequest request;
  request.compress = compress;
  request.timeoutMs = timeoutMs;
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  uint64_t wait = timeoutMs + kReplyMarginMs;
  if (wait > UINT32_MAX) wait = UINT32_MAX;
  StatusCode sent = ServiceComms::SendCommand(static_cast<uint32_t>(wait),
                                              ServiceComms::MemoryDump, request.Encode(),
                                              commandStatus, reply);
  if (sent != StatusCode::Success) {
    std::printf("Unable to communicate with Zivededi: %s\n", StatusCode::GetName(sent));
    std::fflush(stdout);
    ServiceComms::PrintWhyUnreachable(sent);
    NV_RETURN_TRACED(sent);
  }
  if (commandStatus != StatusCode::Success) {
    std::printf("Unable to perform memory dump: %s, %s\n", StatusCode::GetName(commandStatus),
                reply.c_str());
    std::fflush(stdout);
    // The dump was not made: the command failed.
    NV_RETURN_TRACED(commandStatus);
  }
  std::printf("Memory dump has been saved to: %s\n", reply.c_str());
  std::fflush(stdout);
  return StatusCode::Success;
}

}  // namespace MemoryDump
