#include "Upload.h"

#include <malloc.h>
#include <openssl/rand.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>

#include "Executables.h"
#include "InFlightUploads.h"
#include "Log.h"
#include "TlsConfig.h"
#include "MemoryLimit.h"
#include "MultiRead.h"
#include "Monitoring.h"
#include "ReturnPadsStore.h"
#include "ServiceMetrics.h"
#include "Symbfile.h"
#include "TvqSecurity.h"
#include "UploadedRanges.h"

namespace symbolizer {

namespace {

std::string UUID4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

void CountFailure(const std::string& code) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<agent::monitoring::Uint>> counters;
  std::lock_guard lock(mutex);
  auto& counter = counters[code];
  if (!counter) {
    auto registry = metrics::Group("symbols_app", "ws_api_failures");
    auto sub = registry->GetRegistry("error_code");
    if (!sub) sub = registry->NewRegistry("error_code");
    auto status = sub->GetRegistry("http_status");
    if (!status) status = sub->NewRegistry("http_status");
    counter = agent::monitoring::NewUint(status, code);
  }
  counter->Inc();
}

std::string Header(const http::Request& request, const char* name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string() : it->second;
}

bool ParseInt(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string Trim(const std::string& text) {
  size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

http::Response BadRequest(const std::string& code, const std::string& internal) {
  return apierror::New(400, code, internal);
}

}  // namespace

namespace apierror {

std::string CodeText(const std::string& code) {
  static const std::map<std::string, std::string> texts = {
      {"1000", "Something went wrong on our side."},   {"1001", "The Tvq API Key is invalid."},
      {"1002", "The FileID is invalid."},              {"1004", "Failed to write PC ranges."},
      {"1005", "Failed to write non-leaf symbols."},   {"1006", "Failed to parse the return pads."},
      {"1007", "Failed to read uploaded data."},       {"1008", "Failed to detect the file format."},
      {"1009", "The Content-Length header is invalid or missing."},
      {"1010", "The FilePart header is invalid or missing."},
      {"1011", "The FileParts header is invalid."},
      {"1012", "The upload holds more than the service's memory limit allows."}};
  auto it = texts.find(code);
  return it == texts.end() ? std::string() : it->second;
}

http::Response New(int status, const std::string& code, const std::string& internal) {
  std::string uuid = UUID4();
  std::string text = "uuid:" + uuid + ";";
  if (!internal.empty()) text += "msg:" + internal + ";";
  log::Write(log::Level::Error, {{"error_code", code}, {"http_status", std::to_string(status)}}, text);
  CountFailure(code);
  http::Response out;
  out.status = status;
  out.headers = {{"Content-Type", "application/json"}};
  out.body = R"({"success":false,"uuid":")" + uuid + R"(","error":{"code":")" + code + R"(","text":")" +
             CodeText(code) + R"("},"status":)" + std::to_string(status) + "}\n";
  return out;
}

http::Response OK() { return {200, {{"Content-Type", "application/json"}}, "{\"success\":true,\"error\":{}}\n"}; }

}  // namespace apierror

void ErrorRecord::Track(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (const auto& e : errors_) {
    if (e == text) return;
  }
  errors_.push_back(text);
}

std::string ErrorRecord::Text() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) out += (i ? "\n" : "") + errors_[i];
  return out;
}

http::Response buildAPIError(ErrorRecord& record) {
  std::string text = record.Text();
  if (text.empty()) return apierror::OK();
  if (text.find("401 Unauthorized") != std::string::npos) return apierror::New(401, "1001", text);
  return apierror::New(400, "1000", text);
}

std::optional<http::Response> getFileID(const http::Request& request, symbols::FileID& out) {
  std::string text = Header(request, "fileid");
  if (text.empty()) return BadRequest("1000", "missing fileID");
  auto id = symbols::FileIDFromBase64(text);
  if (!id.ok()) return BadRequest("1002", "failed to parse FileID");
  out = id.value();
  return std::nullopt;
}

std::optional<http::Response> getAPIKey(const http::Request& request, std::string& out) {
  std::string text = Trim(Header(request, "authorization"));
  if (text.empty()) return BadRequest("1001", "missing or invalid Authorization");
  auto space = text.find(' ');
  if (space == std::string::npos || text.substr(0, space) != "APIKey") return BadRequest("1001", "missing Tvq API Key");
  out = text.substr(space + 1);
  return std::nullopt;
}

std::optional<http::Response> getLength(const http::Request& request, uint64_t& out) {
  int64_t n = 0;
  if (!ParseInt(Header(request, "content-length"), n)) return BadRequest("1009", "missing or invalid Content-Length");
  if (n < 1 || static_cast<uint64_t>(n) > kMaxReturnPadsUpload) return BadRequest("1009", "Content-Length too large");
  out = static_cast<uint64_t>(n);
  return std::nullopt;
}

std::optional<http::Response> getPart(const http::Request& request, int32_t& out) {
  int64_t n = 0;
  if (!ParseInt(Header(request, "filepart"), n)) return BadRequest("1010", "missing or invalid FilePart");
  if (n < 0 || n > 99) return BadRequest("1010", "FilePart is out of range (0..99)");
  out = static_cast<int32_t>(n);
  return std::nullopt;
}

std::optional<http::Response> getParts(const http::Request& request, int32_t& out) {
  out = 0;
  if (!request.headers.count("fileparts")) return std::nullopt;
  int64_t n = 0;
  if (!ParseInt(Header(request, "fileparts"), n)) return BadRequest("1011", "invalid FileParts");
  if (n < 1 || n > 100) return BadRequest("1011", "FileParts is out of range (1..100)");
  out = static_cast<int32_t>(n);
  return std::nullopt;
}

namespace {

struct UploadHeaders {
  symbols::FileID file;
  std::string key;
  uint64_t length = 0;
  int32_t part = 0, parts = 0;
};

// In the order the replies name them; nothing is read or written before they pass.
std::optional<http::Response> ReadHeaders(const http::Request& request, bool returnPads, UploadHeaders& out) {
  if (returnPads) {
    if (auto r = getPart(request, out.part)) return r;
    if (auto r = getParts(request, out.parts)) return r;
    if (auto r = getLength(request, out.length)) return r;
  }
  if (auto r = getFileID(request, out.file)) return r;
  return getAPIKey(request, out.key);
}

// The request's body as the symbol-file reader takes it.
class StreamOf final : public symbols::InputStream {
 public:
  using Source = std::function<trovex::Result<size_t>(char*, size_t)>;
  explicit StreamOf(Source source) : source_(std::move(source)) {}
  symbols::Result<size_t> Read(uint8_t* buffer, size_t size) override {
    auto got = source_(reinterpret_cast<char*>(buffer), size);
    if (!got.ok()) return symbols::Error::New(got.error().Message());
    return got.value();
  }

 private:
  Source source_;
};

// The store's copy of the body.
class PipeBody final : public trovex::Body {
 public:
  explicit PipeBody(Pipe& pipe) : pipe_(pipe) {}
  trovex::Result<size_t> Read(char* buffer, size_t size) override { return pipe_.Read(buffer, size); }

 private:
  Pipe& pipe_;
};

class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  bool Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return closed_ || free_ > 0; }) || closed_) return false;
    --free_;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    changed_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int free_;
  bool closed_ = false;
};

// The files whose ranges are being uploaded: a second upload of the same file would check its
// ranges against a store that the first is still changing.
class BusyFiles {
 public:
  bool Take(const std::string& id) {
    std::lock_guard lock(mutex_);
    return busy_.insert(id).second;
  }
  void Give(const std::string& id) {
    std::lock_guard lock(mutex_);
    busy_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> busy_;
};

struct Upload {
  trovex::ContextPtr ctx;
  std::shared_ptr<Service> symbolizer;
  ClientCreator creator;
  UploadLimits limits;
  std::shared_ptr<Slots> slots;
  std::shared_ptr<BusyFiles> busyFiles = std::make_shared<BusyFiles>();

  trovex::Result<std::shared_ptr<TrovexClient>> Client(ErrorRecord& record, const std::string& key) {
    ErrorCallback onError = [&record](const trovex::ContextPtr&, const trovex::Error& err) {
      IncIndexingFailure();
      record.Track(err.Message());
    };
    return creator(ctx, *symbolizer, std::move(onError), key);
  }

  static StreamOf BodyOf(const http::Request& request, std::shared_ptr<symbols::MemoryStream>& memory) {
    if (request.bodyStream) {
      return StreamOf([body = request.bodyStream](char* b, size_t n) { return body->Read(b, n); });
    }
    memory = std::make_shared<symbols::MemoryStream>(request.body);
    return StreamOf([memory](char* b, size_t n) -> trovex::Result<size_t> {
      auto got = memory->Read(reinterpret_cast<uint8_t*>(b), n);
      if (!got.ok()) return trovex::Error::New(got.error().Message());
      return got.value();
    });
  }

  // Asks the database about the key before any byte of the body is read, so that a client
  // without a good key cannot make the service read and parse an upload.
  static std::optional<http::Response> CheckKey(TrovexClient& client) {
    auto& authenticate = client.client->Security->Authenticate;
    auto reply = authenticate(authenticate.WithContext(client.ctx));
    if (!reply.ok()) return apierror::New(500, "1000", "checking the API key: " + reply.error().Message());
    const int status = reply.value().StatusCode;
    if (reply.value().Body) reply.value().Body->Close();
    if (status == 401) return apierror::New(401, "1001", "the database refused the API key");
    return std::nullopt;
  }

  // Refused documents make the reply an error with the first refusal.
  static void TrackRefused(TrovexClient& client, ErrorRecord& record) {
    if (uint64_t refused = client.writes->RefusedCount()) {
      record.Track(std::to_string(refused) + " documents refused by the database; the first: " +
                   client.writes->FirstRefusal());
    }
  }

  // What one storing upload may hold.
  uint64_t Share() const {
    const uint64_t budget = limits.memory ? limits.memory : std::max<uint64_t>(memorylimit::Current(), uint64_t{200} << 20);
    return budget / uint64_t(limits.storing);
  }

  symbols::symbfile::ReaderOptions ReaderLimits() const {
    symbols::symbfile::ReaderOptions options;
    options.maxRecordLength = uint32_t(std::min<uint64_t>(options.maxRecordLength, Share() / 4));
    options.maxTableBytes = Share() / 4;
    return options;
  }

  struct Slot {
    Slots& slots;
    ~Slot() { slots.Give(); }
  };

  // A reply when no slot came free in time; the body must then keep its pace.
  std::optional<http::Response> TakeSlot(const http::Request& request) {
    if (!slots->Take(limits.slotWait)) {
      return apierror::New(503, "1000", "no free slot to store the upload within " +
                                            std::to_string(limits.slotWait.count()) + "ms, or the service is stopping");
    }
    if (request.bodyStream) request.bodyStream->RequireRate(limits.minRate, limits.rateGrace);
    return std::nullopt;
  }

  static void Undo(TrovexClient& c, const symbols::FileID& file, const UploadedRanges& ranges, InFlightUpload& inFlight) {
    const uint64_t written = inFlight.Documents();
    const uint64_t left =
        UndoUploadedRanges(c, file, ranges, [&](uint64_t removed) { inFlight.Stored(-int64_t(removed)); });
    if (left) {
      log::Errorf("Failed to remove %llu of %zu ranges of a failed upload of %s", static_cast<unsigned long long>(left),
                  ranges.Count(), file.Base64().c_str());
    } else if (written) {
      log::Infof("Removed the %llu ranges that a failed upload of %s had written", static_cast<unsigned long long>(written),
                 file.Base64().c_str());
    }
  }

  http::Response Ranges(const http::Request& request) {
    UploadHeaders h;
    if (auto r = ReadHeaders(request, false, h)) return *r;
    ErrorRecord record;
    auto client = Client(record, h.key);
    if (!client.ok()) return apierror::New(500, "1000", client.error().Message());
    auto& c = *client.value();
    if (auto refused = CheckKey(c)) return *refused;
    const std::string id = h.file.Base64();
    if (!busyFiles->Take(id)) return apierror::New(409, "1004", "ranges for " + id + " are being uploaded already");
    struct Busy {
      BusyFiles& files;
      const std::string& id;
      ~Busy() { files.Give(id); }
    } busy{*busyFiles, id};
    if (auto r = TakeSlot(request)) return *r;
    Slot slot{*slots};
    log::Debugf("Processing uploaded ranges for %s", id.c_str());
    InFlightUpload inFlight("ranges for " + id, c.writes);
    UploadedRanges ranges(Share() / 8);
    if (symbols::Error err = LoadStoredRanges(c, h.file, ranges)) {
      c.shutdown();
      return ranges.TooLarge() ? apierror::New(413, "1012", err.Message()) : apierror::New(500, "1000", err.Message());
    }
    std::shared_ptr<symbols::MemoryStream> memory;
    StreamOf body = BodyOf(request, memory);
    auto reader = symbols::symbfile::Reader::NewStream(body, ReaderLimits());
    if (!reader.ok()) {
      c.shutdown();
      return BadRequest("1008", reader.error().Message());
    }
    symbols::Error err = writeRangeBasedDebugInfo(c, h.file, *reader.value(), true, &ranges);
    c.shutdown();
    (void)reader.value()->Close();
    TrackRefused(c, record);
    // Half an upload would resolve some frames of the executable wrongly: none is kept.
    if (err || !record.Text().empty()) Undo(c, h.file, ranges, inFlight);
    if (ranges.TooLarge()) return apierror::New(413, "1012", err.Message());
    if (err) return BadRequest("1004", err.Message());
    return buildAPIError(record);
  }

  http::Response ReturnPads(const http::Request& request) {
    UploadHeaders h;
    if (auto r = ReadHeaders(request, true, h)) return *r;
    ErrorRecord record;
    auto client = Client(record, h.key);
    if (!client.ok()) return apierror::New(500, "1000", client.error().Message());
    auto& c = *client.value();
    if (auto refused = CheckKey(c)) return *refused;
    if (auto r = TakeSlot(request)) return *r;
    Slot slot{*slots};
    log::Debugf("Processing uploaded return pads for %s", h.file.Base64().c_str());
    InFlightUpload inFlight("return pads part " + std::to_string(h.part) + " for " + h.file.Base64(), c.writes);
    bool stored = false;
    std::unique_ptr<symbols::symbfile::Reader> opened;
    auto store = [&](Pipe& pipe) -> std::optional<http::Response> {
      if (trovex::Error err = indexReturnPadsFile(c, std::make_shared<PipeBody>(pipe), h.length, h.file, h.part, h.parts)) {
        return apierror::New(500, "1005", err.Message());
      }
      stored = true;
      inFlight.Stored(1);
      return std::nullopt;
    };
    auto symbolize = [&](Pipe& pipe) -> std::optional<http::Response> {
      StreamOf stream([&pipe](char* b, size_t n) { return pipe.Read(b, n); });
      auto reader = symbols::symbfile::Reader::NewStream(stream, ReaderLimits());
      if (!reader.ok()) return BadRequest("1008", reader.error().Message());
      opened = std::move(reader.value());
      if (symbols::Error e = writeNonLeafSymbols(c, h.file, *opened)) return apierror::New(500, "1006", e.Message());
      return std::nullopt;
    };
    std::optional<http::Response> failed;
    if (request.bodyStream) {
      failed = multiRead(*request.bodyStream, store, symbolize);
    } else {
      MemoryBody whole(request.body);
      failed = multiRead(whole, store, symbolize);
    }
    if (failed && stored) {
      removeReturnPadsFile(c, h.file, h.part);
      inFlight.Stored(-1);
    }
    c.shutdown();
    if (opened) (void)opened->Close();
    TrackRefused(c, record);
    return failed ? *failed : buildAPIError(record);
  }

  // A body the server read whole, for handlers called without streaming.
  class MemoryBody final : public http::BodyReader {
   public:
    explicit MemoryBody(const std::string& data) : data_(data) {}
    trovex::Result<size_t> Read(char* buffer, size_t size) override {
      size_t n = std::min(size, data_.size() - offset_);
      std::memcpy(buffer, data_.data() + offset_, n);
      offset_ += n;
      return n;
    }

   private:
    const std::string& data_;
    size_t offset_ = 0;
  };
};

http::Response Health(const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return {405, {{"Content-Type", "text/plain; charset=utf-8"}}, "method not allowed\n"};
  }
  // No checks are registered, so the full form is the same empty object.
  return {200, {{"Content-Type", "application/json; charset=utf-8"}}, "{}\n"};
}

}  // namespace

int StoringSlots(uint64_t memoryBudget) {
  return static_cast<int>(std::max<uint64_t>(1, memoryBudget / (uint64_t{256} << 20)));
}

UploadRoutes MakeUploadRoutes(trovex::ContextPtr ctx, std::shared_ptr<Service> symbolizer, ClientCreator creator,
                              UploadLimits limits) {
  if (!creator) {
    creator = [](const trovex::ContextPtr& c, Service& s, ErrorCallback onError, const std::string& key) {
      return newTrovexClient(c, *s.config, std::move(onError), key);
    };
  }
  log::CaptureProtobufLog();
  if (limits.storing <= 0) limits.storing = StoringSlots(memorylimit::Current());
  auto slots = std::make_shared<Slots>(limits.storing);
  auto upload = std::make_shared<Upload>(Upload{std::move(ctx), std::move(symbolizer), std::move(creator), limits, slots});
  UploadRoutes routes;
  routes.close = [slots] { slots->Close(); };
  routes.handler = [upload](const http::Request& request) -> http::Response {
    if (request.path == "/health/live" || request.path == "/health/ready") return Health(request);
    http::Response out;
    if (request.path == "/api/symbols-ranges") {
      out = upload->Ranges(request);
    } else if (request.path == "/api/symbols-returnpads") {
      out = upload->ReturnPads(request);
    } else {
      return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
    }
    // The rest of a refused body is not worth reading.
    out.close = out.status != 200;
    // An upload's buffers are large; give them back rather than keep them for the next one.
    malloc_trim(0);
    return out;
  };
  // An upload with unacceptable headers is answered before its body is read.
  routes.checkHeaders = [](const http::Request& request) -> std::optional<http::Response> {
    const bool returnPads = request.path == "/api/symbols-returnpads";
    if (!returnPads && request.path != "/api/symbols-ranges") return std::nullopt;
    UploadHeaders h;
    return ReadHeaders(request, returnPads, h);
  };
  routes.quick = [](const http::Request& request) { return request.path.starts_with("/health/"); };
  routes.streamBody = [](const http::Request& request) {
    return request.path == "/api/symbols-ranges" || request.path == "/api/symbols-returnpads";
  };
  return routes;
}

http::Options UploadServerOptions(const UploadRoutes& routes) {
  http::Options options;
  options.readHeaderTimeout = std::chrono::seconds(3);
  options.readTimeout = std::chrono::minutes(30);
  options.bodyLimit = kMaxReturnPadsUpload;
  options.idleTimeout = std::chrono::minutes(1);
  options.checkHeaders = routes.checkHeaders;
  options.streamBody = routes.streamBody;
  options.quick = routes.quick;
  options.onClose = routes.close;
  options.workers = 32;
  options.maxConnections = 4096;
  return options;
}

trovex::Result<std::unique_ptr<http::Server>> configureUploadServer(trovex::ContextPtr ctx,
                                                                     std::shared_ptr<Service> symbolizer,
                                                                     ClientCreator creator) {
  tvqconfig::SymbolizerInputConfig input;
  if (trovex::Error err = symbolizer->config->InputTo(input)) {
    return trovex::Error::New("reading input configuration: " + err.Message());
  }
  auto routes = MakeUploadRoutes(std::move(ctx), symbolizer, std::move(creator));
  http::Options options = UploadServerOptions(routes);
  if (input.MaxConnections > 0) options.maxConnections = size_t(input.MaxConnections);
  if (input.TLSPresent && input.TLSEnabled.value_or(true)) {
    auto settings = agent::tlscommon::UnpackServerConfig(input.SSL.value_or(nlohmann::json::object()));
    if (!settings.ok()) return settings.error();
    auto loaded = agent::tlscommon::LoadTLSServerConfig(&settings.value());
    if (!loaded.ok()) return loaded.error();
    if (loaded.value()) {
      auto built = agent::tlscommon::BuildServerConfig(loaded.value().get(), "");
      if (!built.ok()) return built.error();
      options.tls = built.value();
    }
  }
  auto server = http::Server::ListenTCP(input.Host, routes.handler, options);
  if (!server.ok()) return server.error();
  if (!options.tls) log::Warnf("The upload API serves plain HTTP: API keys of uploads cross the network unencrypted");
  log::Infof("Service listening on %s", server.value()->Address().c_str());
  return std::move(server.value());
}

}  // namespace symbolizer
