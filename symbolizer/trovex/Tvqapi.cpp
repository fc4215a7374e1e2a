#include "Tvqapi.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>

namespace trovex::tvqapi {

// The fewest digits that read back to the same double, laid out as %g lays them out: exponent
// form when the decimal exponent is below -4 or from 6 on.
AnyValue::AnyValue(double value) {
  if (std::isnan(value)) {
    text_ = "NaN";
    return;
  }
  if (std::isinf(value)) {
    text_ = value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char scientific[64];
  auto end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  std::string_view form(scientific, static_cast<size_t>(end - scientific));
  bool negative = form.front() == '-';
  if (negative) form.remove_prefix(1);
  size_t e = form.find('e');
  int exponent = std::atoi(std::string(form.substr(e + 1)).c_str());
  std::string digits;
  for (char c : form.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += tail;
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    auto whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  text_ = std::move(out);
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns >= 1000000) return std::to_string(ns / 1000000) + "ms";
  return std::to_string(ns) + "nanos";
}

namespace {

bool IsToken(const std::string& method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string Join(const std::vector<std::string>& list, bool escape) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += escape ? PathEscape(list[i]) : list[i];
  }
  return out;
}

enum class PartMode { OPTIONAL, ALWAYS, REQUIRED };

// One run of the request procedure: span, path, query, request, hooks, send.
class Call {
 public:
  Call(const std::shared_ptr<Instrumentation>& instrument, const char* endpoint, const ContextPtr& ctx)
      : instrument_(instrument), endpoint_(endpoint), ctx_(ctx) {
    if (instrument_) {
      if (auto started = instrument_->Start(ctx, endpoint_)) ctx_ = started;
    }
    path_.reserve(64);
  }
  ~Call() {
    if (instrument_) instrument_->Close(ctx_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Empty(const std::vector<std::string>& v) { return v.empty(); }
  static bool Empty(const std::optional<int64_t>& v) { return !v.has_value(); }
  static Error Required(const char* part, const std::string&) { return RequiredOrEmpty(part); }
  static Error Required(const char* part, const std::vector<std::string>&) { return RequiredOrEmpty(part); }
  // A number has no empty form, only an unset one.
  static Error Required(const char* part, const std::optional<int64_t>&) {
    return Error::New(std::string(part) + " is required and cannot be nil");
  }
  static Error RequiredOrEmpty(const char* part) {
    return Error::New(std::string(part) + " is required and cannot be nil or empty");
  }

  void Literal(const char* piece) {
    path_ += '/';
    path_ += piece;
  }
  void Part(const std::string& value, const char* name, PartMode mode) {
    if (mode == PartMode::OPTIONAL && value.empty()) return;
    path_ += '/';
    path_ += PathEscape(value);
    Record(name, value);
  }
  void Part(const std::vector<std::string>& value, const char* name, PartMode mode) {
    if (mode == PartMode::OPTIONAL && value.empty()) return;
    path_ += '/';
    path_ += Join(value, true);
    Record(name, Join(value, false));
  }
  void Part(const std::optional<int64_t>& value, const char* name, PartMode mode) {
    if (mode == PartMode::OPTIONAL && !value) return;
    std::string text = value ? std::to_string(*value) : std::string();
    path_ += '/';
    path_ += text;
    Record(name, text);
  }

  void Param(const char* name, const std::optional<bool>& v) {
    if (v) query_[name] = *v ? "true" : "false";
  }
  void Param(const char* name, const std::optional<int64_t>& v) {
    if (v) query_[name] = std::to_string(*v);
  }
  void Param(const char* name, const std::string& v) {
    if (!v.empty()) query_[name] = v;
  }
  void Param(const char* name, const std::vector<std::string>& v) {
    if (!v.empty()) query_[name] = Join(v, false);
  }
  void Param(const char* name, std::chrono::nanoseconds v) {
    if (v.count() != 0) query_[name] = formatDuration(v);
  }
  void Param(const char* name, const std::optional<AnyValue>& v) {
    if (v) query_[name] = v->Text();
  }

  void SetBody(const std::shared_ptr<::trovex::Body>& body) {
    hasBodyField_ = true;
    body_ = body;
  }

  template <class Record>
  Result<Response> Send(const char* method, const Record& record, Transport& transport) {
    if (record.Pretty) query_["pretty"] = "true";
    if (record.Human) query_["human"] = "true";
    if (record.ErrorTrace) query_["error_trace"] = "true";
    if (!record.FilterPath.empty()) query_["filter_path"] = Join(record.FilterPath, false);
    return Finish(method, record.Header, transport);
  }

 private:
  void Record(const char* name, const std::string& value) {
    if (instrument_) instrument_->RecordPathPart(ctx_, name, value);
  }

  Result<Response> Finish(const char* method, const ::trovex::Header& header, Transport& transport) {
    auto made = newRequest(method, "http://" + (path_.empty() ? std::string("/") : path_), body_);
    if (!made.ok()) {
      if (instrument_) instrument_->RecordError(ctx_, made.error());
      return made.error();
    }
    HttpRequest& request = made.value();
    if (!query_.empty()) {
      std::string text;
      for (const auto& [name, value] : query_) {
        if (!text.empty()) text += '&';
        text += QueryEscape(name) + "=" + QueryEscape(value);
      }
      request.url.rawQuery = std::move(text);
    }
    if (!header.empty()) {
      for (const auto& [name, values] : header) {
        for (const auto& value : values) request.header.Add(name, value);
      }
    }
    if (body_ && !request.header.Has("Content-Type")) request.header.Set("Content-Type", "application/json");
    if (ctx_) request.ctx = ctx_;
    if (instrument_) {
      instrument_->BeforeRequest(request, endpoint_);
      if (hasBodyField_) {
        if (auto replaced = instrument_->RecordRequestBody(ctx_, endpoint_, body_)) request.body = replaced;
      }
    }
    Reply reply = transport.Perform(request);
    if (instrument_) instrument_->AfterRequest(request, "trovex", endpoint_);
    if (reply.error) {
      if (instrument_) instrument_->RecordError(ctx_, reply.error);
      return reply.error;
    }
    Response response;
    response.StatusCode = reply.response->statusCode;
    response.Header = std::move(reply.response->header);
    response.Body = std::move(reply.response->body);
    return response;
  }

  std::shared_ptr<Instrumentation> instrument_;
  const char* endpoint_;
  ContextPtr ctx_;
  std::string path_;
  std::map<std::string, std::string> query_;
  std::shared_ptr<::trovex::Body> body_;
  bool hasBodyField_ = false;
};

template <class Request, class Option>
Result<Response> Run(Request& record, std::vector<Option>& options, Transport* transport) {
  for (auto& option : options) {
    if (option) option(record);
  }
  record.instrument = nullptr;
  if (auto* instrumented = dynamic_cast<Instrumented*>(transport)) record.instrument = instrumented->InstrumentationEnabled();
  return record.Do(record.ctx, *transport);
}

}  // namespace

Result<HttpRequest> newRequest(const std::string& method, const std::string& url, std::shared_ptr<::trovex::Body> body) {
  if (!IsToken(method)) return Error::New("net/http: invalid method \"" + method + "\"");
  auto parsed = Url::Parse(url);
  if (!parsed.ok()) return parsed.error();
  HttpRequest request;
  request.method = method;
  request.url = std::move(parsed.value());
  request.ctx = Context::Background();
  if (body) {
    if (auto* bytes = dynamic_cast<BytesBody*>(body.get()); bytes && bytes->Offset() == 0) {
      auto data = bytes->Data();
      request.contentLength = static_cast<int64_t>(data->size());
      request.getBody = [data]() -> Result<std::shared_ptr<::trovex::Body>> {
        return std::shared_ptr<::trovex::Body>(std::make_shared<BytesBody>(data));
      };
    } else {
      request.contentLength = -1;
    }
    request.body = std::move(body);
  }
  return request;
}

// ---- Do of every record ----------------------------------------------------------------------
#define TVQ_CHECK_PART(F, NAME, MODE) \
  if (PartMode::MODE == PartMode::REQUIRED && Call::Empty(F)) return Call::Required(NAME, F);
#define TVQ_C_METHOD(N, ...)
#define TVQ_C_METHOD_BY_PART(N, ...)
#define TVQ_C_LITERAL(N, ...)
#define TVQ_C_PART_TEXT(N, F, NAME, MODE) TVQ_CHECK_PART(F, NAME, MODE)
#define TVQ_C_PART_LIST(N, F, NAME, MODE) TVQ_CHECK_PART(F, NAME, MODE)
#define TVQ_C_PART_INT(N, F, NAME, MODE) TVQ_CHECK_PART(F, NAME, MODE)
#define TVQ_C_FIELD(N, ...)
#define TVQ_C_PATH(N, F, NAME, MODE) TVQ_CHECK_PART(F, NAME, MODE)
#define TVQ_C_PARAM(N, ...)
#define TVQ_C_BODY(N, ...)
#define TVQ_C_BOOL(N, ...)
#define TVQ_C_INT(N, ...)
#define TVQ_C_TEXT(N, ...)
#define TVQ_C_LIST(N, ...)
#define TVQ_C_DURATION(N, ...)
#define TVQ_C_ANY(N, ...)
#define TVQ_C_ARGS0(N, ...)
#define TVQ_C_ARGS1(N, ...)
#define TVQ_C_ARGS2(N, ...)
#define TVQ_C_ARGS3(N, ...)
#define TVQ_C_ARGS5(N, ...)
#define TVQ_C(N, KIND, ...) TVQ_C_##KIND(N, __VA_ARGS__)

#define TVQ_B_METHOD(N, M) method = M;
#define TVQ_B_METHOD_BY_PART(N, F, IF_SET, IF_EMPTY) method = Call::Empty(F) ? IF_EMPTY : IF_SET;
#define TVQ_B_LITERAL(N, PIECE) call.Literal(PIECE);
#define TVQ_B_PART_TEXT(N, F, NAME, MODE) call.Part(F, NAME, PartMode::MODE);
#define TVQ_B_PART_LIST(N, F, NAME, MODE) call.Part(F, NAME, PartMode::MODE);
#define TVQ_B_PART_INT(N, F, NAME, MODE) call.Part(F, NAME, PartMode::MODE);
#define TVQ_B_FIELD(N, ...)
#define TVQ_B_PATH(N, F, NAME, MODE) call.Part(F, NAME, PartMode::MODE);
#define TVQ_B_PARAM(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_BODY(N, ...) call.SetBody(Body);
#define TVQ_B_BOOL(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_INT(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_TEXT(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_LIST(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_DURATION(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_ANY(N, F, NAME) call.Param(NAME, F);
#define TVQ_B_ARGS0(N, ...)
#define TVQ_B_ARGS1(N, ...)
#define TVQ_B_ARGS2(N, ...)
#define TVQ_B_ARGS3(N, ...)
#define TVQ_B_ARGS5(N, ...)
#define TVQ_B(N, KIND, ...) TVQ_B_##KIND(N, __VA_ARGS__)

#define TVQ_DO(N, NAME)                                                                   \
  Result<Response> N##Request::Do(const ContextPtr& context, Transport& transport) const { \
    Call call(instrument, NAME, context);                                                 \
    TVQ_EXPAND(N, TVQ_C)                                                                  \
    const char* method = "GET";                                                           \
    TVQ_EXPAND(N, TVQ_B)                                                                  \
    return call.Send(method, *this, transport);                                           \
  }
TVQ_ENDPOINTS_CORE(TVQ_DO)

// ---- option makers and table functions -------------------------------------------------------
#define TVQ_M_METHOD(N, ...)
#define TVQ_M_METHOD_BY_PART(N, ...)
#define TVQ_M_LITERAL(N, ...)
#define TVQ_M_SET(N, KIND, F, VALUE)                      \
  N::Option N::With##F(TVQ_ARG_##KIND value) {            \
    return [value = std::move(value)](N##Request& r) { r.F = VALUE; }; \
  }
#define TVQ_M_PART_TEXT(N, F, ...) TVQ_M_SET(N, PART_TEXT, F, value)
#define TVQ_M_PART_LIST(N, F, ...) TVQ_M_SET(N, PART_LIST, F, value)
#define TVQ_M_PART_INT(N, F, ...) TVQ_M_SET(N, PART_INT, F, value)
#define TVQ_M_FIELD(N, KIND, F) TVQ_M_SET(N, KIND, F, value)
#define TVQ_M_PATH(N, ...)
#define TVQ_M_PARAM(N, ...)
#define TVQ_M_BODY(N, ...)                                                           \
  N::Option N::WithBody(std::shared_ptr<::trovex::Body> value) {                     \
    return [value = std::move(value)](N##Request& r) { r.Body = value; };            \
  }
#define TVQ_M_BOOL(N, F, ...) TVQ_M_SET(N, BOOL, F, value)
#define TVQ_M_INT(N, F, ...) TVQ_M_SET(N, INT, F, value)
#define TVQ_M_TEXT(N, F, ...) TVQ_M_SET(N, TEXT, F, value)
#define TVQ_M_LIST(N, F, ...) TVQ_M_SET(N, LIST, F, value)
#define TVQ_M_DURATION(N, F, ...) TVQ_M_SET(N, DURATION, F, value)
#define TVQ_M_ANY(N, F, ...) TVQ_M_SET(N, ANY, F, value)
#define TVQ_M_ARGS0(N, ...)                                                    \
  Result<Response> N::Call(std::vector<Option> options) const {                \
    N##Request record;                                                         \
    return Run(record, options, transport);                                    \
  }
#define TVQ_M_ARGS1(N, A)                                                                  \
  Result<Response> N::Call(decltype(Request::A) a, std::vector<Option> options) const {    \
    N##Request record;                                                                     \
    record.A = std::move(a);                                                               \
    return Run(record, options, transport);                                                \
  }
#define TVQ_M_ARGS2(N, A, B)                                                                               \
  Result<Response> N::Call(decltype(Request::A) a, decltype(Request::B) b, std::vector<Option> options) const { \
    N##Request record;                                                                                     \
    record.A = std::move(a);                                                                               \
    record.B = std::move(b);                                                                               \
    return Run(record, options, transport);                                                                \
  }
#define TVQ_M_ARGS3(N, A, B, C)                                                                  \
  Result<Response> N::Call(decltype(Request::A) a, decltype(Request::B) b, decltype(Request::C) c, \
                           std::vector<Option> options) const {                                  \
    N##Request record;                                                                           \
    record.A = std::move(a);                                                                     \
    record.B = std::move(b);                                                                     \
    record.C = std::move(c);                                                                     \
    return Run(record, options, transport);                                                      \
  }
#define TVQ_M_ARGS5(N, A, B, C, D, E)                                                            \
  Result<Response> N::Call(decltype(Request::A) a, decltype(Request::B) b, decltype(Request::C) c, \
                           decltype(Request::D) d, decltype(Request::E) e, std::vector<Option> options) const { \
    N##Request record;                                                                           \
    record.A = std::move(a);                                                                     \
    record.B = std::move(b);                                                                     \
    record.C = std::move(c);                                                                     \
    record.D = std::move(d);                                                                     \
    record.E = std::move(e);                                                                     \
    return Run(record, options, transport);                                                      \
  }
#define TVQ_M(N, KIND, ...) TVQ_M_##KIND(N, __VA_ARGS__)
#define TVQ_MAKERS(N, NAME) TVQ_EXPAND(N, TVQ_M)
TVQ_ENDPOINTS_CORE(TVQ_MAKERS)

#define TVQ_BIND(N, NAME) api.N.transport = transport;
API New(Transport* transport) {
  API api;
  TVQ_ENDPOINTS_CORE(TVQ_BIND)
  return api;
}

// ---- Response --------------------------------------------------------------------------------
std::string Status(const Response* response) {
  if (!response) return "";
  return std::to_string(response->StatusCode) + " " + std::string(StatusText(response->StatusCode));
}

std::string String(Response* response) {
  if (!response) return "[0 <nil>]";
  std::string body;
  bool hadBody = static_cast<bool>(response->Body);
  if (hadBody) {
    auto read = ReadAll(*response->Body);
    if (!read.ok()) {
      response->Body->Close();
      return "<error reading response body: " + read.error().Message() + ">";
    }
    body = std::move(read.value());
  }
  std::string out = "[" + std::to_string(response->StatusCode) + " " + std::string(StatusText(response->StatusCode)) + "]";
  if (response->StatusCode > 0) out += " ";
  if (hadBody) {
    out += body;
    auto old = response->Body;
    response->Body = std::make_shared<BytesBody>(std::move(body));
    old->Close();
  }
  return out;
}

std::string Response::String() { return ::trovex::tvqapi::String(this); }
std::string Response::Status() const { return ::trovex::tvqapi::Status(this); }

}  // namespace trovex::tvqapi
