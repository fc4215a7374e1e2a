#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Error.h"
#include "Identifiers.h"

namespace symbols::symbolization {

inline constexpr std::string_view kDefaultEndpoint = "https://symbols.sampwick.net";

// "%s/%s/%s": the first two characters of the file's base64url text, the next two, the text.
std::string GetS3KeyPrefixForFileID(const FileID& file);
std::string GetRemoteFilePath(const FileID& file, std::string_view name);

// "failed to get <path>: not found", recognised by IsNotFoundError also through a Wrap.
Error NotFoundError(const std::string& path);
bool IsNotFoundError(const Error& error);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string GetObjectURL(const FileID& file, std::string_view name) const = 0;
  // The raw body of an object; the caller closes it.
  virtual Result<std::unique_ptr<InputStream>> GetPublicObjectReadCloser(const FileID& file,
                                                                         std::string_view name) const = 0;
};

// Fetches objects with a streaming GET; the body flows into the caller's reader as it arrives.
class HTTPSymbolizationClient : public Backend {
 public:
  HTTPSymbolizationClient(std::string endpoint, std::string userAgent)
      : endpoint_(std::move(endpoint)), userAgent_(std::move(userAgent)) {}
  const std::string& Endpoint() const { return endpoint_; }
  std::string GetObjectURL(const FileID& file, std::string_view name) const override;
  Result<std::unique_ptr<InputStream>> GetPublicObjectReadCloser(const FileID& file,
                                                                 std::string_view name) const override;

 private:
  std::string endpoint_;  // ends in "/"
  std::string userAgent_;
};

// The client of the public symbols service; safe for concurrent use.
class Client {
 public:
  explicit Client(std::shared_ptr<const Backend> backend) : backend_(std::move(backend)) {}

  // An empty endpoint stands for kDefaultEndpoint.
  static Result<std::shared_ptr<Client>> NewHTTPClient(std::string_view endpoint, std::string userAgent);

  const Backend& backend() const { return *backend_; }
  // The object, decompressed; closing the stream closes the download.
  Result<std::unique_ptr<InputStream>> GetPublicObjectStream(const FileID& file, std::string_view name) const;
  Result<FileID> ResolveDebugFileID(const FileID& file) const;
  Result<std::unique_ptr<InputStream>> GetResolvedRangesAsStream(const FileID& file) const;
  Result<std::unique_ptr<InputStream>> GetReturnPadsAsStream(const FileID& file) const;

 private:
  std::shared_ptr<const Backend> backend_;
};

// Where the tarnwell tool lies: the first candidate that exists and may be executed.
// Candidates that cannot be formed (no working directory) are skipped.
std::filesystem::path FindTarnwell(std::optional<std::string> quilloryHome,
                                   std::optional<std::filesystem::path> workingDirectory);
// Found once per process from QUILLORYHOME and the working directory.
const std::filesystem::path& TarnwellPath();

}  // namespace symbols::symbolization
