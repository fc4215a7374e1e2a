#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Http.h"
#include "Transport.h"

// The request family of the database: one record and one table function per endpoint, all
// built from the endpoint tables (TvqapiCore.def) and sent by one procedure.
namespace trovex::tvqapi {

using Instrumentation = norvanetransport::Instrumentation;
using Instrumented = norvanetransport::Instrumented;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Reply Perform(HttpRequest& request) = 0;
};

struct Response {
  int StatusCode = 0;
  ::trovex::Header Header;
  std::shared_ptr<::trovex::Body> Body;

  // "[200 OK] body"; reads the body and leaves an in-memory copy behind.
  std::string String();
  // "200 OK".
  std::string Status() const;
};
// The same for an absent response: "[0 <nil>]" and the empty text.
std::string String(Response* response);
std::string Status(const Response* response);

// A query value of any kind, kept in its text form: true, 100, "x".
class AnyValue {
 public:
  AnyValue(bool value) : text_(value ? "true" : "false") {}  // NOLINT: implicit by design
  AnyValue(int value) : text_(std::to_string(value)) {}       // NOLINT
  AnyValue(long value) : text_(std::to_string(value)) {}      // NOLINT
  AnyValue(long long value) : text_(std::to_string(value)) {}  // NOLINT
  AnyValue(double value);                                      // NOLINT
  AnyValue(const char* value) : text_(value) {}                // NOLINT
  AnyValue(std::string value) : text_(std::move(value)) {}     // NOLINT
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Below one millisecond "<n>nanos", else whole milliseconds "<n>ms".
std::string formatDuration(std::chrono::nanoseconds duration);

// The HTTP request of one call: parsed URL, empty header set, background context; a body in
// memory also gets its length and a replay function.
Result<HttpRequest> newRequest(const std::string& method, const std::string& url, std::shared_ptr<::trovex::Body> body);

// Field types of the request records, by kind.
#define TVQ_TYPE_PART_TEXT std::string
#define TVQ_TYPE_PART_LIST std::vector<std::string>
#define TVQ_TYPE_PART_INT std::optional<int64_t>
#define TVQ_TYPE_BOOL std::optional<bool>
#define TVQ_TYPE_INT std::optional<int64_t>
#define TVQ_TYPE_TEXT std::string
#define TVQ_TYPE_LIST std::vector<std::string>
#define TVQ_TYPE_DURATION std::chrono::nanoseconds
#define TVQ_TYPE_ANY std::optional<::trovex::tvqapi::AnyValue>
// What the option makers take.
#define TVQ_ARG_PART_TEXT std::string
#define TVQ_ARG_PART_LIST std::vector<std::string>
#define TVQ_ARG_PART_INT int64_t
#define TVQ_ARG_BOOL bool
#define TVQ_ARG_INT int64_t
#define TVQ_ARG_TEXT std::string
#define TVQ_ARG_LIST std::vector<std::string>
#define TVQ_ARG_DURATION std::chrono::nanoseconds
#define TVQ_ARG_ANY ::trovex::tvqapi::AnyValue

#define TVQ_X(N, KIND, ...) TVQ_X_##KIND(N, __VA_ARGS__)
#define TVQ_EXPAND(N, X) TVQ_FIELDS_##N(X, N)

}  // namespace trovex::tvqapi

#include "TvqapiCore.def"

namespace trovex::tvqapi {

// ---- request records -------------------------------------------------------------------------
#define TVQ_S_METHOD(N, ...)
#define TVQ_S_METHOD_BY_PART(N, ...)
#define TVQ_S_LITERAL(N, ...)
#define TVQ_S_PART_TEXT(N, F, ...) TVQ_TYPE_PART_TEXT F;
#define TVQ_S_PART_LIST(N, F, ...) TVQ_TYPE_PART_LIST F;
#define TVQ_S_PART_INT(N, F, ...) TVQ_TYPE_PART_INT F;
#define TVQ_S_FIELD(N, KIND, F) TVQ_TYPE_##KIND F;
#define TVQ_S_PATH(N, ...)
#define TVQ_S_PARAM(N, ...)
#define TVQ_S_BODY(N, ...) std::shared_ptr<::trovex::Body> Body;
#define TVQ_S_BOOL(N, F, ...) TVQ_TYPE_BOOL F;
#define TVQ_S_INT(N, F, ...) TVQ_TYPE_INT F;
#define TVQ_S_TEXT(N, F, ...) TVQ_TYPE_TEXT F;
#define TVQ_S_LIST(N, F, ...) TVQ_TYPE_LIST F;
#define TVQ_S_DURATION(N, F, ...) TVQ_TYPE_DURATION F{0};
#define TVQ_S_ANY(N, F, ...) TVQ_TYPE_ANY F;
#define TVQ_S_ARGS0(N, ...)
#define TVQ_S_ARGS1(N, ...)
#define TVQ_S_ARGS2(N, ...)
#define TVQ_S_ARGS3(N, ...)
#define TVQ_S_ARGS5(N, ...)
#define TVQ_S(N, KIND, ...) TVQ_S_##KIND(N, __VA_ARGS__)

#define TVQ_RECORD(N, NAME)                                                     \
  struct N##Request {                                                          \
    TVQ_EXPAND(N, TVQ_S)                                                       \
    bool Pretty = false;                                                       \
    bool Human = false;                                                        \
    bool ErrorTrace = false;                                                   \
    std::vector<std::string> FilterPath;                                       \
    ::trovex::Header Header;                                                   \
    ContextPtr ctx;                                                            \
    std::shared_ptr<Instrumentation> instrument;                               \
    Result<Response> Do(const ContextPtr& context, Transport& transport) const; \
  };
TVQ_ENDPOINTS_CORE(TVQ_RECORD)

// ---- table functions -------------------------------------------------------------------------
// Options every endpoint offers, on top of the makers of its own fields.
template <class Request>
struct CommonOptions {
  using Option = std::function<void(Request&)>;
  static Option WithContext(ContextPtr ctx) {
    return [ctx = std::move(ctx)](Request& r) { r.ctx = ctx; };
  }
  static Option WithHeader(std::vector<std::pair<std::string, std::string>> pairs) {
    return [pairs = std::move(pairs)](Request& r) {
      for (const auto& [name, value] : pairs) r.Header.Add(name, value);
    };
  }
  static Option WithHeader(std::string name, std::string value) { return WithHeader({{std::move(name), std::move(value)}}); }
  static Option WithPretty() {
    return [](Request& r) { r.Pretty = true; };
  }
  static Option WithHuman() {
    return [](Request& r) { r.Human = true; };
  }
  static Option WithErrorTrace() {
    return [](Request& r) { r.ErrorTrace = true; };
  }
  static Option WithFilterPath(std::vector<std::string> paths) {
    return [paths = std::move(paths)](Request& r) { r.FilterPath = paths; };
  }
  static Option WithOpaqueID(std::string id) {
    return [id = std::move(id)](Request& r) { r.Header.Set("X-Opaque-Id", id); };
  }
};

#define TVQ_F_METHOD(N, ...)
#define TVQ_F_METHOD_BY_PART(N, ...)
#define TVQ_F_LITERAL(N, ...)
#define TVQ_F_MAKER(KIND, F) static Option With##F(TVQ_ARG_##KIND value);
#define TVQ_F_PART_TEXT(N, F, ...) TVQ_F_MAKER(PART_TEXT, F)
#define TVQ_F_PART_LIST(N, F, ...) TVQ_F_MAKER(PART_LIST, F)
#define TVQ_F_PART_INT(N, F, ...) TVQ_F_MAKER(PART_INT, F)
#define TVQ_F_FIELD(N, KIND, F) TVQ_F_MAKER(KIND, F)
#define TVQ_F_PATH(N, ...)
#define TVQ_F_PARAM(N, ...)
#define TVQ_F_BODY(N, ...) static Option WithBody(std::shared_ptr<::trovex::Body> value);
#define TVQ_F_BOOL(N, F, ...) TVQ_F_MAKER(BOOL, F)
#define TVQ_F_INT(N, F, ...) TVQ_F_MAKER(INT, F)
#define TVQ_F_TEXT(N, F, ...) TVQ_F_MAKER(TEXT, F)
#define TVQ_F_LIST(N, F, ...) TVQ_F_MAKER(LIST, F)
#define TVQ_F_DURATION(N, F, ...) TVQ_F_MAKER(DURATION, F)
#define TVQ_F_ANY(N, F, ...) TVQ_F_MAKER(ANY, F)
#define TVQ_F_ARGS0(N, ...)                                                                        \
  template <class... O>                                                                            \
  Result<Response> operator()(O&&... options) const {                                              \
    return Call(std::vector<Option>{Option(std::forward<O>(options))...});                         \
  }                                                                                                \
  Result<Response> Call(std::vector<Option> options) const;
#define TVQ_F_ARGS1(N, A)                                                                          \
  template <class... O>                                                                            \
  Result<Response> operator()(decltype(Request::A) a, O&&... options) const {                      \
    return Call(std::move(a), std::vector<Option>{Option(std::forward<O>(options))...});           \
  }                                                                                                \
  Result<Response> Call(decltype(Request::A) a, std::vector<Option> options) const;
#define TVQ_F_ARGS2(N, A, B)                                                                       \
  template <class... O>                                                                            \
  Result<Response> operator()(decltype(Request::A) a, decltype(Request::B) b, O&&... options) const { \
    return Call(std::move(a), std::move(b), std::vector<Option>{Option(std::forward<O>(options))...}); \
  }                                                                                                \
  Result<Response> Call(decltype(Request::A) a, decltype(Request::B) b, std::vector<Option> options) const;
#define TVQ_F_ARGS3(N, A, B, C)                                                                    \
  template <class... O>                                                                            \
  Result<Response> operator()(decltype(Request::A) a, decltype(Request::B) b, decltype(Request::C) c, \
                              O&&... options) const {                                              \
    return Call(std::move(a), std::move(b), std::move(c),                                          \
                std::vector<Option>{Option(std::forward<O>(options))...});                         \
  }                                                                                                \
  Result<Response> Call(decltype(Request::A) a, decltype(Request::B) b, decltype(Request::C) c,    \
                        std::vector<Option> options) const;
#define TVQ_F_ARGS5(N, A, B, C, D, E)                                                              \
  template <class... O>                                                                            \
  Result<Response> operator()(decltype(Request::A) a, decltype(Request::B) b, decltype(Request::C) c, \
                              decltype(Request::D) d, decltype(Request::E) e, O&&... options) const { \
    return Call(std::move(a), std::move(b), std::move(c), std::move(d), std::move(e),              \
                std::vector<Option>{Option(std::forward<O>(options))...});                         \
  }                                                                                                \
  Result<Response> Call(decltype(Request::A) a, decltype(Request::B) b, decltype(Request::C) c,    \
                        decltype(Request::D) d, decltype(Request::E) e, std::vector<Option> options) const;
#define TVQ_F(N, KIND, ...) TVQ_F_##KIND(N, __VA_ARGS__)

#define TVQ_FUNCTION(N, NAME)                          \
  struct N : CommonOptions<N##Request> {               \
    using Request = N##Request;                        \
    static constexpr const char* kEndpoint = NAME;     \
    Transport* transport = nullptr;                    \
    TVQ_EXPAND(N, TVQ_F)                               \
  };
TVQ_ENDPOINTS_CORE(TVQ_FUNCTION)

// ---- the table -------------------------------------------------------------------------------
#define TVQ_TABLE_FIELD(N, NAME) ::trovex::tvqapi::N N;
struct API {
  TVQ_ENDPOINTS_CORE(TVQ_TABLE_FIELD)
};
#undef TVQ_TABLE_FIELD

// Every function of the table sends through the transport, which must outlive the table.
API New(Transport* transport);

}  // namespace trovex::tvqapi
