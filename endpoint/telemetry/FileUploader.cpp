#include "FileUploader.h"

#include "Buffer.h"
#include "Certificates.h"
#include "File.h"
#include "HttpClient.h"
#include "Log.h"
#include "ProxySettings.h"
#include "TraceStatus.h"

namespace FileUploader {

StatusCode Upload(const std::string& path, const std::string& url) {
  if (url.rfind("https://", 0) != 0) NV_RETURN_TRACED(StatusCode::InvalidUrl);
  Buffer bytes;
  StatusCode status = File::ReadFileRaw(path, bytes, 1073741824);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const std::shared_ptr<HttpClient> client = HttpClientFactory::Create();
  if (!client) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  Certificates::AppendSystemRoots();
  status = client->Configure({url}, TlsConfig(), HttpCredentials(), ProxyKindReputation, {}, "",
                             300);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  HttpClient::RequestParams params;
  params.body.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
  params.contentType = "application/zip";
  NV_LOG(LogTrace, "Making cloud storage request");
  HttpClient::ResponseInfo response;
  status = client->MakeRequest(HttpLib::Put, params, response);
  if (status != StatusCode::Success) {
    NV_LOG(LogTrace, "Cloud storage returned Curl code %d [%s]",
           static_cast<int>(response.transferCode), response.errorText.c_str());
    return status;
  }
  if (response.httpCode != 200) {
    NV_LOG(LogTrace, "Cloud storage returned HTTP %d [%s]", static_cast<int>(response.httpCode),
           response.body.c_str());
    return StatusCode::HttpNon200;
  }
  return StatusCode::Success;
}

}  // namespace FileUploader
