#include "HubrikFileApi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "File.h"
#include "Hash.h"
#include "HttpClient.h"
#include "HttpLib.h"
#include "PlatformTime.h"
#include "ResponseActionTransaction.h"
#include "ResponseActionsState.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {
namespace {

enum class FileApiStep { Retry, Restart, Finished };

bool IsNotPermitted(const HttpClient::ResponseInfo& response) {
  return response.httpCode == 401 || response.httpCode == 403;
}

class FileApiUpload {
 public:
  FileApiUpload(ResponseActionTransaction& transaction, File& file, const Value::Map& description,
                const std::string& logName)
      : transaction_(transaction), file_(file), description_(description), logName_(logName) {}

  StatusCode Run() {
    client_ = HttpClientFactory::Create();
    if (!client_) NV_RETURN_TRACED(StatusCode::InitializeFailed);
    bool retry = false;
    for (;;) {
      StatusCode status = Configure();
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      if (retry) {
        hostIndex_ = static_cast<uint32_t>((hostIndex_ + 1ull) % hostCount_);
        if (hostIndex_ == 0) {
          status = AfterEveryHostFailed();
          if (status != StatusCode::Success) NV_RETURN_TRACED(status);
        }
      }
      for (uint32_t i = 0; i < hostIndex_; ++i) client_->NextBaseUrl();
      FileApiStep step = FileApiStep::Retry;
      status = Attempt(step);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      if (step == FileApiStep::Finished) return StatusCode::Success;
      retry = step == FileApiStep::Retry;
    }
  }

 private:
  // The settings as they are now, so that a new configuration counts from the next attempt.
  StatusCode Configure() {
    const StatusCode status = HubrikFileApiConsumer::ConfigureClient(*client_, hostCount_);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    hostIndex_ %= hostCount_;
    return StatusCode::Success;
  }

  StatusCode AfterEveryHostFailed() {
    if (last_.httpCode == 500) {
      NV_LOG(LogError, "Upload %s failed, HTTP code %ld response: %s", uploadId_.c_str(),
             static_cast<long>(last_.httpCode), last_.body.c_str());
      NV_RETURN_TRACED(StatusCode::Unreachable);
    }
    if (last_.transferCode == 60 || last_.transferCode == 98) {
      NV_LOG(LogError, "Upload %s failed, SSL error: %s [%s]", uploadId_.c_str(),
             HttpLib::GetStatusText(static_cast<uint64_t>(last_.transferCode)).c_str(),
             last_.errorText.c_str());
      NV_RETURN_TRACED(StatusCode::Unreachable);
    }
    NV_LOG(LogInfo, "Upload %s failed, HTTP code %ld response: %s", uploadId_.c_str(),
           static_cast<long>(last_.httpCode), last_.body.c_str());
    return Busy();
  }

  // Counts a busy answer and waits: the transaction's refusal or a stop ends the upload.
  StatusCode Busy() {
    StatusCode status = transaction_.CountFailure(TransferEvent::ServerBusy, uploadId_);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (HubrikFileApiConsumer::WaitStopped(HubrikFileApiConsumer::RetryWaitMs()))
      NV_RETURN_TRACED(StatusCode::ShuttingDown);
    return StatusCode::Success;
  }

  // One request (sent again after every 429 when resendWhenBusy): 0 with the answer in last_,
  // or the status that ends the upload.
  StatusCode Send(uint32_t method, const HttpClient::RequestParams& params,
                  const HttpClient::HeaderMap& headers, bool limited, bool resendWhenBusy,
                  StatusCode& result) {
    for (;;) {
      if (Stopping()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
      if (limited) client_->SetResponseLimit(HubrikFileApiConsumer::kReplyLimit);
      if (!headers.empty()) client_->SetRequestHeaders(headers);
      result = client_->MakeRequest(method, params, last_);
      if (result == StatusCode::TooBig && limited) return StatusCode::TooBig;
      if (IsNotPermitted(last_)) {
        NV_LOG(LogDebug, "No permission to upload data %s", uploadId_.c_str());
        NV_RETURN_TRACED(StatusCode::NotPermitted);
      }
      if (last_.httpCode != 429 || !resendWhenBusy) return StatusCode::Success;
      StatusCode status = Busy();
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    }
  }

  StatusCode CountExpiry(FileApiStep& step) {
    StatusCode status = transaction_.CountFailure(TransferEvent::Expired, uploadId_);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    step = FileApiStep::Restart;
    return StatusCode::Success;
  }

  StatusCode Attempt(FileApiStep& step) {
    step = FileApiStep::Retry;
    auto transit = Hash::Create(Hash::Sha256);
    if (!transit) NV_RETURN_TRACED(StatusCode::ExternalFailure);

    const HttpClient::RequestParams start{HubrikFileApiConsumer::kUploadsPath, "",
                                          description_.ToJson(), "application/json"};
    StatusCode result;
    StatusCode status = Send(HttpLib::Post, start, {}, true, true, result);
    if (status == StatusCode::TooBig) {
      NV_LOG(LogError, "Upload start returned too much data");
      NV_RETURN_TRACED(StatusCode::TooBig);
    }
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (last_.httpCode != 200) {
      const std::string what = "Upload start for file " + logName_;
      HubrikFileApiConsumer::LogRequestFailure(what.c_str(), start.path, result, last_);
      return StatusCode::Success;
    }
    NV_LOG(LogDebug, "Upload start for file %s HTTP response code: %ld, body: %s", logName_.c_str(),
           static_cast<long>(last_.httpCode), last_.body.c_str());
    Value::Map reply;
    uint32_t chunkSize = 0;
    status = reply.ParseJson(last_.body, false);
    if (status == StatusCode::Success) status = reply.GetString("upload_id", uploadId_);
    if (status == StatusCode::Success) status = reply.GetU32("chunk_size", chunkSize);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (uploadId_.empty()) {
      NV_LOG(LogDebug, "Upload start for file %s named no upload id", logName_.c_str());
      return StatusCode::Success;
    }
    if (chunkSize == 0) {
      NV_LOG(LogDebug, "Upload start for file %s named a chunk size of 0", logName_.c_str());
      return StatusCode::Success;
    }
    const std::string finishPath =
        std::string(HubrikFileApiConsumer::kUploadsPath) + "/" + HubrikFileApiConsumer::PathSegment(uploadId_);

    uint64_t size = 0;
    status = file_.Seek(0, SEEK_END, &size);
    if (status == StatusCode::Success) status = file_.Seek(0, SEEK_SET);
    if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::IoError);

    HttpClient::RequestParams chunk{"", "", "", "application/octet-stream"};
    uint64_t offset = 0;
    for (uint64_t n = 0; offset < size; ++n) {
      if (Stopping()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
      const size_t length = static_cast<size_t>(std::min<uint64_t>(chunkSize, size - offset));
      chunk.body.resize(length);
      if (file_.Read(chunk.body.data(), length, true) != static_cast<int64_t>(length))
        NV_RETURN_TRACED(StatusCode::IoError);
      auto hash = Hash::Create(Hash::Sha256);
      std::string digest, hex;
      if (!hash || hash->Update(chunk.body.data(), length) != StatusCode::Success ||
          hash->Final(digest) != StatusCode::Success ||
          transit->Update(digest.data(), digest.size()) != StatusCode::Success ||
          StringLib::HexEncode(digest.data(), digest.size(), hex) != StatusCode::Success)
        NV_RETURN_TRACED(StatusCode::ExternalFailure);
      chunk.path = finishPath + "/" + std::to_string(n);
      status = Send(HttpLib::Put, chunk, {{"x-chunk-sha2", hex}}, false, true, result);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      if (last_.httpCode == 410) return CountExpiry(step);
      if (last_.httpCode != 200) {
        const std::string what =
            "Upload zip chunk " + std::to_string(n) + ", upload_id " + uploadId_;
        HubrikFileApiConsumer::LogRequestFailure(what.c_str(), chunk.path, result, last_);
        return StatusCode::Success;
      }
      offset += length;
    }
    if (Stopping()) NV_RETURN_TRACED(StatusCode::ShuttingDown);

    std::string transitHex;
    if (transit->FinalHex(transitHex) != StatusCode::Success)
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    Value::Map hashes;
    Value::Map body;
    hashes.SetString("sha256", transitHex);
    body.MoveMapIn("transithash", hashes);
    const HttpClient::RequestParams finish{finishPath, "", body.ToJson(), "application/json"};
    status = Send(HttpLib::Post, finish, {}, true, false, result);
    if (status == StatusCode::TooBig) {
      NV_LOG(LogError, "Upload finalize returned too much data");
      NV_RETURN_TRACED(StatusCode::TooBig);
    }
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (last_.httpCode == 410) return CountExpiry(step);
    if (last_.httpCode != 200) {
      const std::string what = "Upload finish for upload_id " + uploadId_;
      HubrikFileApiConsumer::LogRequestFailure(what.c_str(), finish.path, result, last_);
      return StatusCode::Success;
    }
    transaction_.CountFailure(TransferEvent::Done, uploadId_);
    step = FileApiStep::Finished;
    return StatusCode::Success;
  }

  ResponseActionTransaction& transaction_;
  File& file_;
  const Value::Map& description_;
  const std::string& logName_;
  std::shared_ptr<HttpClient> client_;
  HttpClient::ResponseInfo last_;
  std::string uploadId_;
  uint32_t hostIndex_ = 0;
  uint32_t hostCount_ = 1;
};

}  // namespace

namespace HubrikFileApiConsumer {

StatusCode ConfigureClient(HttpClient& client, uint32_t& hostCount) {
  std::vector<std::string> hosts;
  HttpCredentials credentials;
  TlsConfig tls;
  {
    Shared& shared = State();
    std::lock_guard locked(shared.settingsMutex);
    hosts = shared.settings.baseUrls;
    credentials.apiKey = shared.settings.apiKey;
    tls = shared.settings.tls;
  }
  if (hosts.empty()) NV_RETURN_TRACED(StatusCode::InvalidUrl);
  hostCount = static_cast<uint32_t>(hosts.size());
  const HttpClient::HeaderMap headers{{"Norvane-Api-Version", "2023-06-01"}};
  return client.Configure(hosts, tls, credentials, 1, headers, "", 300);
}

void LogRequestFailure(const char* what, const std::string& path, StatusCode status,
                       const HttpClient::ResponseInfo& response) {
  NV_LOG(LogDebug, "%s failed: %s", what, StatusCode::GetName(status));
  NV_LOG(LogDebug, "API url: %s", path.c_str());
  NV_LOG(LogDebug, "cURL %s: %s",
         HttpLib::GetStatusText(static_cast<uint64_t>(response.transferCode)).c_str(),
         response.errorText.c_str());
  NV_LOG(LogDebug, "HTTP response code: %ld, body: %s", static_cast<long>(response.httpCode),
         response.body.c_str());
}

uint32_t RetryWaitMs() {
  const Timings& timings = State().timings;
  return TestMode() ? timings.uploadTestModeWaitMs : timings.uploadWaitMs;
}

bool WaitStopped(uint32_t ms) {
  Shared& shared = State();
  const uint64_t deadline = PlatformTime::GetMonotonicMs() + ms;
  for (;;) {
    if (Stopping()) return true;
    const uint64_t now = PlatformTime::GetMonotonicMs();
    if (now >= deadline) return false;
    shared.wakeEvent.Wait(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 0xffffffffu)));
  }
}

std::string PathSegment(const std::string& text) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 15];
    }
  }
  return out;
}

StatusCode Upload(ResponseActionTransaction& transaction, const std::string& path,
                  const Value::Map& description, const std::string& logName) {
  File file;
  if (file.OpenRead(path, O_RDONLY | O_CLOEXEC) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::OpenFileFailed);
  NV_LOG(LogDebug, "UploadData %s", path.c_str());
  FileApiUpload upload(transaction, file, description, logName);
  return upload.Run();
}

}  // namespace HubrikFileApiConsumer
}  // namespace ResponseActions
