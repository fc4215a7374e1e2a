#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HttpServer.h"
#include "Identifiers.h"
#include "Symbolizer.h"
#include "TrovexClient.h"

namespace symbolizer {

namespace apierror {
// An error reply: logged once with its UUID and counted by code.
http::Response New(int status, const std::string& code, const std::string& internal);
http::Response OK();
std::string CodeText(const std::string& code);
}  // namespace apierror

inline constexpr uint64_t kMaxReturnPadsUpload = 103809024;  // 99 MiB

// The distinct errors a request's database client reported while flushing.
class ErrorRecord {
 public:
  void Track(const std::string& text);
  std::string Text();

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;
};
http::Response buildAPIError(ErrorRecord& record);

using ClientCreator = std::function<trovex::Result<std::shared_ptr<TrovexClient>>(
    const trovex::ContextPtr&, Service&, ErrorCallback, const std::string& apiKey)>;

// The header reads; a reply when the header is not acceptable.
std::optional<http::Response> getFileID(const http::Request& request, symbols::FileID& out);
std::optional<http::Response> getAPIKey(const http::Request& request, std::string& out);
std::optional<http::Response> getLength(const http::Request& request, uint64_t& out);
std::optional<http::Response> getPart(const http::Request& request, int32_t& out);
std::optional<http::Response> getParts(const http::Request& request, int32_t& out);

// A return-pads part is held whole while it is stored and a range upload's records, string
// table and ranges are held while they are written, so only so many uploads run at once, each
// within its share of the memory budget. A body that holds a slot must keep coming at minRate
// (counting only the time spent waiting for it, after rateGrace), or it is cut.
inline constexpr std::chrono::seconds kSlotWait{30};
inline constexpr uint64_t kMinUploadRate = 1 << 20;  // bytes per second
inline constexpr std::chrono::seconds kUploadRateGrace{10};
struct UploadLimits {
  int storing = 0;                                // 0: one per 256 MiB of the memory budget, at least one
  std::chrono::milliseconds slotWait = kSlotWait;  // then 503, code 1000
  uint64_t memory = 0;                            // the budget; 0: the memory limit (at least 200 MiB)
  uint64_t minRate = kMinUploadRate;
  std::chrono::milliseconds rateGrace = kUploadRateGrace;
};
int StoringSlots(uint64_t memoryBudget);

// The routes of the upload server: /health/live, /health/ready and the two uploads.
struct UploadRoutes {
  http::Handler handler;
  std::function<std::optional<http::Response>(const http::Request&)> checkHeaders;
  std::function<bool(const http::Request&)> streamBody;
  std::function<bool(const http::Request&)> quick;
  // Ends the waits for a slot: the server is closing.
  std::function<void()> close;
};
UploadRoutes MakeUploadRoutes(trovex::ContextPtr ctx, std::shared_ptr<Service> symbolizer, ClientCreator creator = nullptr,
                              UploadLimits limits = {});
// The upload server's time-outs and body limit around the routes.
http::Options UploadServerOptions(const UploadRoutes& routes);

// Listens on the input's host; plain HTTP (TLS for uploads is not built here).
trovex::Result<std::unique_ptr<http::Server>> configureUploadServer(trovex::ContextPtr ctx,
                                                                     std::shared_ptr<Service> symbolizer,
                                                                     ClientCreator creator = nullptr);

}  // namespace symbolizer
