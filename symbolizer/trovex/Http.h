#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Context.h"
#include "Error.h"

namespace trovex {

// "x-norvane-client-meta" -> "X-Norvane-Client-Meta".
std::string CanonicalHeaderKey(std::string_view name);

// Header names are kept canonical, so every lookup ignores case.
class Header {
 public:
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or the empty text.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  bool empty() const { return values_.empty(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // host or host:port, IPv6 literals in brackets
  std::string path;     // decoded
  std::string rawPath;  // the escaped form when it differs from the default escaping of path
  std::string rawQuery;

  static Result<Url> Parse(std::string_view text);
  std::string EscapedPath() const;
  // Puts prefix (decoded) in front of the path, keeping the escaped form in step.
  void PrefixPath(const std::string& prefix);
  // Without user information.
  std::string String() const;
  // With the password masked; the only form that may reach a log.
  std::string Redacted() const;
  std::string Hostname() const;
};

// RFC 3986 path segment: unreserved bytes stay, the rest becomes %XX.
std::string PathEscape(std::string_view text);
// A whole path: like PathEscape, but "/" and the sub-delimiters that paths keep stay.
std::string EscapePath(std::string_view text);
// HTML form encoding: unreserved bytes stay, blank is +, the rest %XX.
std::string QueryEscape(std::string_view text);

class Body {
 public:
  virtual ~Body() = default;
  // Zero bytes at the end of the stream.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual void Close() {}
};

// A reader over shared bytes: replaying a body makes a new reader, never a copy.
class BytesBody : public Body {
 public:
  explicit BytesBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  explicit BytesBody(std::string data)
      : data_(std::make_shared<const std::string>(std::move(data))) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  const std::shared_ptr<const std::string>& Data() const { return data_; }
  size_t Offset() const { return offset_; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t offset_ = 0;
};

std::shared_ptr<Body> MakeBody(std::string data);
Result<std::string> ReadAll(Body& body);

struct HttpRequest {
  std::string method = "GET";
  Url url;
  Header header;
  std::shared_ptr<Body> body;  // none: no body
  // Present when the body can be produced again from its start.
  std::function<Result<std::shared_ptr<Body>>()> getBody;
  int64_t contentLength = 0;  // -1: unknown
  ContextPtr ctx;
};

struct HttpResponse {
  int statusCode = 0;
  Header header;
  std::shared_ptr<Body> body;
};

// Standard reason phrase, or the empty text.
std::string_view StatusText(int code);

// The answer of one exchange. Unlike a Result both may be present: a transport can hand back
// the last response together with the error that ended the retries.
struct Reply {
  std::shared_ptr<HttpResponse> response;
  Error error;
};

}  // namespace trovex
