#include "Trovex.h"

#include <cstdlib>
#include <mutex>

namespace trovex {

namespace {

constexpr const char* kCompatibilityValue = "application/vnd.trovex+json;compatible-with=8";
constexpr const char* kMetaHeaderName = "x-norvane-client-meta";
constexpr const char* kProductMessage =
    "the client noticed that the server is not Trovex and we do not support this unknown product";

#define TVQ_STR2(x) #x
#define TVQ_STR(x) TVQ_STR2(x)
#if defined(__clang__)
constexpr const char* kRuntimeName = "clang";
constexpr const char* kRuntimeVersion = "clang" TVQ_STR(__clang_major__) "." TVQ_STR(__clang_minor__) "." TVQ_STR(__clang_patchlevel__);
#else
constexpr const char* kRuntimeName = "gcc";
constexpr const char* kRuntimeVersion = "gcc" TVQ_STR(__GNUC__) "." TVQ_STR(__GNUC_MINOR__) "." TVQ_STR(__GNUC_PATCHLEVEL__);
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// The runtime pattern: the runtime's name glued to major.minor.rest, keeping the number.
std::string RuntimeVersion() {
  std::string_view version = kRuntimeVersion;
  std::string_view prefix = kRuntimeName;
  if (version.starts_with(prefix)) {
    std::string_view rest = version.substr(prefix.size());
    size_t i = 0;
    auto digits = [&] {
      size_t start = i;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
      return i > start;
    };
    if (digits() && i < rest.size() && rest[i] == '.' && (++i, digits()) && i < rest.size() && rest[i] == '.' &&
        i + 1 < rest.size()) {
      return std::string(rest);
    }
  }
  return std::string(version);
}

// Length of the well-formed UTF-8 sequence of two to four bytes at the start of text, else 0.
size_t Utf8Length(std::string_view text) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned lead = byte(0);
  size_t n = 0;
  if (lead >= 0xc2 && lead <= 0xdf) n = 2;
  if (lead >= 0xe0 && lead <= 0xef) n = 3;
  if (lead >= 0xf0 && lead <= 0xf4) n = 4;
  if (n == 0) return 0;
  unsigned low = 0x80, high = 0xbf;
  if (lead == 0xe0) low = 0xa0;
  if (lead == 0xed) high = 0x9f;
  if (lead == 0xf0) low = 0x90;
  if (lead == 0xf4) high = 0x8f;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

// Double-quoted with escapes for what does not print; bytes that are not UTF-8 are shown as \x.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* named = nullptr;
    switch (c) {
      case '\a': named = "\\a"; break;
      case '\b': named = "\\b"; break;
      case '\f': named = "\\f"; break;
      case '\n': named = "\\n"; break;
      case '\r': named = "\\r"; break;
      case '\t': named = "\\t"; break;
      case '\v': named = "\\v"; break;
      case '"': named = "\\\""; break;
      case '\\': named = "\\\\"; break;
      default: break;
    }
    char buffer[8];
    if (named != nullptr) {
      out += named;
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = Utf8Length(text.substr(i)); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
      ++i;
    }
  }
  return out + "\"";
}

std::string CorruptInput(size_t offset) { return "illegal base64 data at input byte " + std::to_string(offset); }

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Standard alphabet with "=" padding; CR and LF are skipped wherever they stand, and an error
// names the offset of the offending byte in the text as given.
Result<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  size_t si = 0;
  while (si < text.size()) {
    int sextets[4] = {0, 0, 0, 0};
    size_t have = 4;
    bool last = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == text.size()) {
        if (j == 0) return out;
        return Error::New(CorruptInput(si - j));
      }
      char c = text[si++];
      if (int v = value(c); v >= 0) {
        sextets[j] = v;
        continue;
      }
      if (IsLineBreak(c)) {
        --j;
        continue;
      }
      if (c != '=' || j < 2) return Error::New(CorruptInput(si - 1));
      if (j == 2) {
        // One "=" already read: a second must follow.
        while (si < text.size() && IsLineBreak(text[si])) ++si;
        if (si == text.size()) return Error::New(CorruptInput(text.size()));
        if (text[si] != '=') return Error::New(CorruptInput(si - 1));
        ++si;
      }
      while (si < text.size() && IsLineBreak(text[si])) ++si;
      if (si < text.size()) return Error::New(CorruptInput(si));
      have = j;
      last = true;
      break;
    }
    uint32_t n = (uint32_t(sextets[0]) << 18) | (uint32_t(sextets[1]) << 12) | (uint32_t(sextets[2]) << 6) |
                 uint32_t(sextets[3]);
    out += static_cast<char>(n >> 16);
    if (have >= 3) out += static_cast<char>((n >> 8) & 0xff);
    if (have == 4) out += static_cast<char>(n & 0xff);
    if (last) break;
  }
  return out;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> addrsFromEnvironment() {
  const char* value = std::getenv("TROVEX_URL");
  if (!value || !*value) return {};
  std::vector<std::string> out;
  for (const auto& piece : Split(value, ',')) out.push_back(Trim(piece));
  return out;
}

Result<std::vector<Url>> addrsToURLs(const std::vector<std::string>& addresses) {
  std::vector<Url> urls;
  for (std::string address : addresses) {
    while (!address.empty() && address.back() == '/') address.pop_back();
    auto url = Url::Parse(address);
    if (!url.ok()) return Error::Wrap(url.error(), "cannot parse url");
    urls.push_back(url.value());
  }
  return urls;
}

std::string initMetaHeader(const std::shared_ptr<norvanetransport::Interface>& transport) {
  std::string runtime = buildStrippedVersion(RuntimeVersion());
  std::string transportVersion = dynamic_cast<norvanetransport::Client*>(transport.get())
                                     ? buildStrippedVersion(norvanetransport::kVersion)
                                     : buildStrippedVersion(kClientVersion);
  return "tvq=" + buildStrippedVersion(kClientVersion) + "," + kRuntimeName + "=" + runtime + ",t=" + transportVersion +
         ",hc=" + runtime;
}

Result<std::shared_ptr<norvanetransport::Client>> newTransport(Config& cfg) {
  std::vector<std::string> addresses;
  if (!cfg.Addresses.empty() && !cfg.CloudID.empty()) {
    return Error::New("cannot create client: both Addresses and CloudID are set");
  }
  if (!cfg.CloudID.empty()) {
    auto address = addrFromCloudID(cfg.CloudID);
    if (!address.ok()) return Error::Wrap(address.error(), "cannot create client: cannot parse CloudID");
    addresses.push_back(address.value());
  } else if (!cfg.Addresses.empty()) {
    addresses = cfg.Addresses;
  } else {
    addresses = addrsFromEnvironment();
  }
  auto urls = addrsToURLs(addresses);
  if (!urls.ok()) return Error::Wrap(urls.error(), "cannot create client");
  if (urls.value().empty()) urls.value().push_back(Url::Parse("http://localhost:9200").value());
  const Url& first = urls.value().front();
  if (first.hasUser) {
    cfg.Username = first.username;
    cfg.Password = first.password;
  }

  norvanetransport::Config tc;
  tc.UserAgent = UserAgent();
  tc.URLs = urls.value();
  tc.Username = cfg.Username;
  tc.Password = cfg.Password;
  tc.APIKey = cfg.APIKey;
  tc.ServiceToken = cfg.ServiceToken;
  tc.CertificateFingerprint = cfg.CertificateFingerprint;
  tc.GlobalHeader = cfg.Header;
  tc.CACert = cfg.CACert;
  tc.RetryOnStatus = cfg.RetryOnStatus;
  tc.DisableRetry = cfg.DisableRetry;
  tc.RetryOnError = cfg.RetryOnError;
  tc.MaxRetries = cfg.MaxRetries;
  tc.RetryBackoff = cfg.RetryBackoff;
  tc.CompressRequestBody = cfg.CompressRequestBody;
  tc.CompressRequestBodyLevel = cfg.CompressRequestBodyLevel;
  tc.EnableMetrics = cfg.EnableMetrics;
  tc.EnableDebugLogger = cfg.EnableDebugLogger;
  tc.DiscoverNodesInterval = cfg.DiscoverNodesInterval;
  tc.Transport = cfg.Transport;
  tc.Logger = cfg.Logger;
  tc.Selector = cfg.Selector;
  tc.ConnectionPoolFunc = cfg.ConnectionPoolFunc;
  tc.Instrumentation = cfg.Instrumentation;
  tc.Clock = cfg.Clock;
  auto transport = norvanetransport::New(std::move(tc));
  if (!transport.ok()) return Error::Wrap(transport.error(), "error creating transport");
  return transport;
}

}  // namespace

std::string UserAgent() {
  static const std::string agent = std::string("go-trovex/") + kClientVersion + " (linux " + kArch + "; " + kRuntimeName +
                                   " " + (RuntimeVersion().empty() ? kRuntimeVersion : RuntimeVersion()) + ")";
  return agent;
}

std::string buildStrippedVersion(std::string_view version) {
  size_t start = version.find_first_of("0123456789.");
  if (start == std::string_view::npos || version.find("devel") != std::string_view::npos) return "0.0p";
  size_t end = version.find_first_not_of("0123456789.", start);
  std::string run(version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  if (end == std::string_view::npos) return run;
  return run + "p";
}

Result<std::string> addrFromCloudID(std::string_view input) {
  auto values = Split(input, ':');
  if (values.size() != 2) return Error::New("unexpected format: " + Quote(input));
  auto data = DecodeBase64(values[1]);
  if (!data.ok()) return data.error();
  auto parts = Split(data.value(), '$');
  if (parts.size() < 2) {
    std::string list = "[";
    for (size_t i = 0; i < parts.size(); ++i) list += (i ? " " : "") + parts[i];
    return Error::New("invalid encoded value: " + list + "]");
  }
  return "https://" + parts[1] + "." + parts[0];
}

BaseClient::BaseClient(std::shared_ptr<norvanetransport::Interface> transport, std::string metaHeader,
                       bool compatibility, bool disableMetaHeader)
    : transport_(std::move(transport)),
      metaHeader_(std::move(metaHeader)),
      compatibilityHeader_(compatibility),
      disableMetaHeader_(disableMetaHeader) {}

BaseClient::~BaseClient() {
  if (discoverOnStart_.joinable()) discoverOnStart_.join();
}

Reply BaseClient::Perform(HttpRequest& request) {
  if (compatibilityHeader_) {
    if (request.body) request.header.Set("Content-Type", kCompatibilityValue);
    request.header.Set("Accept", kCompatibilityValue);
  }
  if (disableMetaHeader_) {
    request.header.Del(kMetaHeaderName);
  } else if (request.header.Has(kMetaHeaderName)) {
    request.header.Set(kMetaHeaderName, metaHeader_ + "," + request.header.Get(kMetaHeaderName));
  } else {
    request.header.Add(kMetaHeaderName, metaHeader_);
  }

  Reply reply = transport_->Perform(request);
  if (!reply.error && reply.response && reply.response->statusCode >= 200 && reply.response->statusCode < 300) {
    auto response = reply.response;
    Error err = doProductCheck([&]() -> Error {
      if (response->header.Get("X-Norvane-Product") == "Trovex") return {};
      return Error::New(kProductMessage);
    });
    if (err) {
      if (response->body) response->body->Close();
      return {nullptr, err};
    }
  }
  return reply;
}

Error BaseClient::doProductCheck(const std::function<Error()>& test) {
  {
    std::shared_lock lock(productCheckMu_);
    if (productCheckSuccess_) return {};
  }
  std::unique_lock lock(productCheckMu_);
  if (productCheckSuccess_) return {};
  if (Error err = test()) return err;
  productCheckSuccess_ = true;
  return {};
}

Error BaseClient::DiscoverNodes() {
  if (auto* discoverable = dynamic_cast<norvanetransport::Discoverable*>(transport_.get())) {
    return discoverable->DiscoverNodes();
  }
  return Error::New("transport is missing method DiscoverNodes()");
}

std::shared_ptr<norvanetransport::Instrumentation> BaseClient::InstrumentationEnabled() {
  if (auto* instrumented = dynamic_cast<norvanetransport::Instrumented*>(transport_.get())) {
    return instrumented->InstrumentationEnabled();
  }
  return nullptr;
}

Result<std::shared_ptr<Client>> NewClient(Config config) {
  auto transport = newTransport(config);
  if (!transport.ok()) return transport.error();
  bool compatibility = config.EnableCompatibilityMode;
  if (const char* value = std::getenv("NORVANE_CLIENT_APIVERSIONING")) {
    std::string_view v = value;
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") compatibility = true;
  }
  std::shared_ptr<norvanetransport::Interface> base = transport.value();
  std::string meta = initMetaHeader(base);
  auto client = std::make_shared<Client>(base, meta, compatibility, config.DisableMetaHeader);
  static_cast<tvqapi::API&>(*client) = tvqapi::New(client.get());
  if (config.DiscoverNodesOnStart) {
    Client* raw = client.get();
    client->discoverOnStart_ = std::thread([raw] { (void)raw->DiscoverNodes(); });
  }
  return client;
}

}  // namespace trovex
