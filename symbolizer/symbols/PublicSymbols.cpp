#include "PublicSymbols.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <simdjson.h>

#include "Http.h"
#include "StreamingGet.h"
#include "Zstd.h"

namespace symbols::symbolization {
namespace {

// Metadata documents are small; a larger one is refused rather than read whole.
constexpr size_t kMaxMetadata = 1 << 20;

// A download's body as a stream; Close ends the transfer.
class BodyStream : public InputStream {
 public:
  explicit BodyStream(std::shared_ptr<trovex::Body> body) : body_(std::move(body)) {}
  ~BodyStream() override { BodyStream::Close(); }
  Result<size_t> Read(uint8_t* buffer, size_t size) override {
    auto n = body_->Read(reinterpret_cast<char*>(buffer), size);
    if (!n.ok()) return Error::New(n.error().Message());
    return *n;
  }
  Error Close() override {
    if (body_) body_->Close();
    body_.reset();
    return {};
  }

 private:
  std::shared_ptr<trovex::Body> body_;
};

// Joins "/" to the URL's path and cleans it: "." and ".." go, slashes collapse, "/" ends it.
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out = "/";
  for (const auto& p : parts) out += p + "/";
  return out;
}

}  // namespace

std::string GetS3KeyPrefixForFileID(const FileID& file) {
  const std::string b = file.Base64();
  return b.substr(0, 2) + "/" + b.substr(2, 2) + "/" + b;
}

std::string GetRemoteFilePath(const FileID& file, std::string_view name) {
  return GetS3KeyPrefixForFileID(file) + "/" + std::string(name);
}

Error NotFoundError(const std::string& path) {
  return Error::New("failed to get " + path + ": not found", ErrorKind::NotFound);
}

bool IsNotFoundError(const Error& error) { return error.Is(ErrorKind::NotFound); }

std::string HTTPSymbolizationClient::GetObjectURL(const FileID& file, std::string_view name) const {
  return endpoint_ + GetRemoteFilePath(file, name);
}

Result<std::unique_ptr<InputStream>> HTTPSymbolizationClient::GetPublicObjectReadCloser(const FileID& file,
                                                                                         std::string_view name) const {
  const std::string path = GetRemoteFilePath(file, name);
  trovex::Header header;
  if (!userAgent_.empty()) header.Set("User-Agent", userAgent_);
  trovex::Reply reply = trovex::StreamingGet(endpoint_ + path, header);
  if (reply.error) {
    if (reply.response && reply.response->body) reply.response->body->Close();
    return Error::New(reply.error.Message());
  }
  const int code = reply.response->statusCode;
  if (code >= 200 && code <= 299) {
    std::unique_ptr<InputStream> body = std::make_unique<BodyStream>(reply.response->body);
    return body;
  }
  reply.response->body->Close();
  if (code == 404) return NotFoundError(path);
  return Error::New("error getting " + path + ": HTTP code " + std::to_string(code));
}

Result<std::shared_ptr<Client>> Client::NewHTTPClient(std::string_view endpoint, std::string userAgent) {
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  auto url = trovex::Url::Parse(endpoint);
  if (!url.ok() || url->scheme.empty() || url->host.empty()) {
    std::string why = url.ok() ? "missing scheme or host" : url.error().Message();
    return Error::New("could not parse symbols endpoint URL '" + std::string(endpoint) + "': " + why);
  }
  url->path = CleanPath(url->path);
  url->rawPath.clear();
  url->rawQuery.clear();
  auto backend = std::make_shared<HTTPSymbolizationClient>(url->String(), std::move(userAgent));
  return std::make_shared<Client>(std::move(backend));
}

Result<std::unique_ptr<InputStream>> Client::GetPublicObjectStream(const FileID& file, std::string_view name) const {
  auto raw = backend_->GetPublicObjectReadCloser(file, name);
  if (!raw.ok()) return raw.error();
  auto decoder = StreamDecoder::NewStreamCloser(std::move(*raw));
  if (!decoder.ok()) return decoder.error();
  std::unique_ptr<InputStream> stream = std::move(*decoder);
  return stream;
}

Result<FileID> Client::ResolveDebugFileID(const FileID& file) const {
  auto raw = backend_->GetPublicObjectReadCloser(file, "metadata.json");
  if (!raw.ok()) return raw.error();
  std::string text;
  text.reserve(512);
  uint8_t chunk[4096];
  for (;;) {
    auto n = (*raw)->Read(chunk, sizeof chunk);
    if (!n.ok()) {
      (*raw)->Close();
      return n.error();
    }
    if (*n == 0) break;
    text.append(reinterpret_cast<char*>(chunk), *n);
    if (text.size() > kMaxMetadata) {
      (*raw)->Close();
      return Error::New("metadata document exceeds " + std::to_string(kMaxMetadata) + " bytes");
    }
  }
  (*raw)->Close();

  simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  std::string dwarf;
  auto fail = [](simdjson::error_code e) { return Error::New(simdjson::error_message(e)); };
  if (auto e = parser.iterate(padded).get(doc)) return fail(e);
  simdjson::ondemand::object top;
  if (auto e = doc.get_object().get(top)) return fail(e);
  for (auto field : top) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return fail(e);
    if (key == "version") {
      uint64_t version;
      if (auto e = field.value().get_uint64().get(version)) return fail(e);
    } else if (key == "symbolFileReferences") {
      simdjson::ondemand::object refs;
      if (auto e = field.value().get_object().get(refs)) return fail(e);
      for (auto ref : refs) {
        std::string_view k;
        if (auto e = ref.unescaped_key().get(k)) return fail(e);
        if (k != "dwarfFileID") continue;
        std::string_view v;
        if (auto e = ref.value().get_string().get(v)) return fail(e);
        dwarf.assign(v);
      }
    }
  }
  return FileIDFromBase64(dwarf);
}

Result<std::unique_ptr<InputStream>> Client::GetResolvedRangesAsStream(const FileID& file) const {
  auto debug = ResolveDebugFileID(file);
  if (!debug.ok()) return Error::Flatten(debug.error(), "could not resolve symbols: ");
  return GetPublicObjectStream(*debug, "ranges");
}

Result<std::unique_ptr<InputStream>> Client::GetReturnPadsAsStream(const FileID& file) const {
  return GetPublicObjectStream(file, "returnpads");
}

std::filesystem::path FindTarnwell(std::optional<std::string> quilloryHome,
                                   std::optional<std::filesystem::path> workingDirectory) {
  namespace fs = std::filesystem;
  const fs::path target = "target/x86_64-unknown-linux-musl/release/tarnwell";
  std::vector<fs::path> candidates;
  if (quilloryHome && !quilloryHome->empty()) candidates.push_back(fs::path(*quilloryHome) / "sampwick" / target);
  if (workingDirectory) {
    candidates.push_back(*workingDirectory / "tarnwell");
    for (fs::path dir = workingDirectory->parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
      if (dir.filename() == "sampwick") {
        candidates.push_back(dir / target);
        break;
      }
    }
  }
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return c;
  }
  return {};
}

const std::filesystem::path& TarnwellPath() {
  static const std::filesystem::path path = [] {
    std::optional<std::string> home;
    if (const char* h = std::getenv("QUILLORYHOME")) home = h;
    std::optional<std::filesystem::path> cwd;
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (!ec) cwd = current;
    auto found = FindTarnwell(home, cwd);
    if (!found.empty()) std::fprintf(stderr, "Tarnwell located at %s\n", found.c_str());
    return found;
  }();
  return path;
}

}  // namespace symbols::symbolization
