#include "Tvqapi.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <span>

namespace trovex::tvqapi {

namespace {

// The fewest digits that read back to the same value (of its own width), laid out as %v lays
// them out: exponent form when the decimal exponent is below -4 or from 6 on.
template <class Float>
std::string Shortest(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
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
  return out;
}

}  // namespace

AnyValue::AnyValue(double value) : text_(Shortest(value)) {}
AnyValue::AnyValue(float value) : text_(Shortest(value)) {}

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


std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

bool Kept(unsigned char c, engine::Dialect dialect) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
      c == '~') {
    return true;
  }
  if (dialect == engine::Dialect::Segment) return false;
  if (c == '%') return dialect == engine::Dialect::Caller;
  return std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsSet(engine::Kind kind, const void* field) {
  switch (kind) {
    case engine::Kind::Text: return !static_cast<const std::string*>(field)->empty();
    case engine::Kind::List: return !static_cast<const std::vector<std::string>*>(field)->empty();
    case engine::Kind::OptBool: return static_cast<const std::optional<bool>*>(field)->has_value();
    case engine::Kind::OptInt: return static_cast<const std::optional<int64_t>*>(field)->has_value();
    case engine::Kind::Duration: return static_cast<const std::chrono::nanoseconds*>(field)->count() != 0;
    case engine::Kind::Any: return static_cast<const std::optional<AnyValue>*>(field)->has_value();
    case engine::Kind::Body: return static_cast<bool>(*static_cast<const std::shared_ptr<::trovex::Body>*>(field));
  }
  return false;
}

// The text of a set field, as the query and the path-part hook see it.
std::string TextOf(engine::Kind kind, const void* field) {
  switch (kind) {
    case engine::Kind::Text: return *static_cast<const std::string*>(field);
    case engine::Kind::List: return Join(*static_cast<const std::vector<std::string>*>(field));
    case engine::Kind::OptBool: {
      const auto& v = *static_cast<const std::optional<bool>*>(field);
      return v && *v ? "true" : "false";
    }
    case engine::Kind::OptInt: {
      const auto& v = *static_cast<const std::optional<int64_t>*>(field);
      return v ? std::to_string(*v) : std::string();
    }
    case engine::Kind::Duration: return formatDuration(*static_cast<const std::chrono::nanoseconds*>(field));
    case engine::Kind::Any: return (*static_cast<const std::optional<AnyValue>*>(field))->Text();
    case engine::Kind::Body: break;
  }
  return {};
}

// Close runs once on every way out, a throwing hook included.
class Span {
 public:
  Span(const std::shared_ptr<Instrumentation>* instrument, const ContextPtr& context, const char* name)
      : instrument_(instrument && *instrument ? instrument->get() : nullptr), effective_(context) {
    if (instrument_) {
      span_ = instrument_->Start(context, name);
      if (span_) effective_ = span_;
    }
  }
  ~Span() {
    if (instrument_) instrument_->Close(span_);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Instrumentation* operator->() const { return instrument_; }
  explicit operator bool() const { return instrument_ != nullptr; }
  const ContextPtr& Effective() const { return effective_; }

 private:
  Instrumentation* instrument_;
  ContextPtr span_;
  ContextPtr effective_;
};

}  // namespace

namespace engine {

std::string EscapePart(std::string_view text, Dialect dialect) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Kept(c, dialect)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<Response> Perform(const Endpoint& endpoint, const void* const* fields, const Tail& tail, const ContextPtr& context,
                         Transport& transport) {
  Span span(tail.instrument, context, endpoint.name);
  for (uint16_t i = 0; i < endpoint.pieceCount; ++i) {
    const Piece& piece = endpoint.pieces[i];
    if (piece.literal || piece.field < 0) continue;
    const Field& field = endpoint.fields[piece.field];
    if (field.required && !IsSet(field.kind, fields[piece.field])) {
      return Error::New(std::string(field.part) +
                        (field.kind == Kind::OptInt ? " is required and cannot be nil" : " is required and cannot be nil or empty"));
    }
  }
  const char* method = endpoint.method;
  if (endpoint.methodField >= 0 && !IsSet(endpoint.fields[endpoint.methodField].kind, fields[endpoint.methodField])) {
    method = endpoint.methodIfUnset;
  }

  std::string url;
  url.reserve(64);
  if (!endpoint.bare) url += "http://";
  const size_t prefix = url.size();
  for (uint16_t i = 0; i < endpoint.pieceCount; ++i) {
    const Piece& piece = endpoint.pieces[i];
    if (piece.literal) {
      url += '/';
      url += piece.literal;
      continue;
    }
    if (piece.field < 0) continue;
    const Field& field = endpoint.fields[piece.field];
    const void* value = fields[piece.field];
    if (piece.optional && !IsSet(field.kind, value)) continue;
    if (piece.lead) {
      url += '/';
      url += piece.lead;
    }
    url += '/';
    if (field.kind == Kind::List) {
      const auto& list = *static_cast<const std::vector<std::string>*>(value);
      for (size_t k = 0; k < list.size(); ++k) {
        if (k) url += ',';
        url += EscapePart(list[k], endpoint.dialect);
      }
    } else {
      url += EscapePart(TextOf(field.kind, value), endpoint.dialect);
    }
    if (span && !field.unrecorded) span->RecordPathPart(span.Effective(), field.part, TextOf(field.kind, value));
  }
  if (url.size() == prefix) url += '/';

  std::map<std::string, std::string> query;
  for (uint16_t i = 0; i < endpoint.fieldCount; ++i) {
    const Field& field = endpoint.fields[i];
    if (field.key && IsSet(field.kind, fields[i])) query[field.key] = TextOf(field.kind, fields[i]);
  }
  if (tail.pretty) query["pretty"] = "true";
  if (tail.human) query["human"] = "true";
  if (tail.errorTrace) query["error_trace"] = "true";
  if (!tail.filterPath->empty()) query["filter_path"] = Join(*tail.filterPath);

  std::shared_ptr<::trovex::Body> body;
  if (endpoint.bodyField >= 0) body = *static_cast<const std::shared_ptr<::trovex::Body>*>(fields[endpoint.bodyField]);
  auto made = newRequest(method, url, body);
  if (!made.ok()) {
    if (span) span->RecordError(span.Effective(), made.error());
    return made.error();
  }
  HttpRequest& request = made.value();
  if (!query.empty()) {
    std::string text;
    for (const auto& [name, value] : query) {
      if (!text.empty()) text += '&';
      text += QueryEscape(name) + "=" + QueryEscape(value);
    }
    request.url.rawQuery = std::move(text);
  }
  // A copy: what the transport adds must not reach the caller's header set.
  for (const auto& [name, values] : *tail.header) {
    for (const auto& value : values) request.header.Add(name, value);
  }
  if (body) {
    const auto* type = request.header.Values("Content-Type");
    if (!type || type->empty() || type->front().empty()) request.header.Set("Content-Type", "application/json");
  }
  if (span.Effective()) request.ctx = span.Effective();
  if (span) {
    span->BeforeRequest(request, endpoint.name);
    if (endpoint.bodyField >= 0) {
      if (auto replaced = span->RecordRequestBody(span.Effective(), endpoint.name, body)) request.body = replaced;
    }
  }
  Reply reply = transport.Perform(request);
  if (span) span->AfterRequest(request, "trovex", endpoint.name);
  if (reply.error) {
    if (span) span->RecordError(span.Effective(), reply.error);
    return reply.error;
  }
  Response response;
  response.StatusCode = reply.response->statusCode;
  response.Header = std::move(reply.response->header);
  response.Body = std::move(reply.response->body);
  return response;
}

void Apply(const Endpoint& endpoint, void* const* fields, const TailRefs& tail, const Option* options, size_t count) {
  for (const Option& o : std::span(options, count)) {
    switch (o.slot) {
      case Option::kPretty: *tail.pretty = true; continue;
      case Option::kHuman: *tail.human = true; continue;
      case Option::kErrorTrace: *tail.errorTrace = true; continue;
      case Option::kFilterPath: *tail.filterPath = o.list; continue;
      case Option::kHeader:
        for (const auto& [name, value] : o.pairs) tail.header->Add(name, value);
        continue;
      case Option::kOpaqueID: tail.header->Set("X-Opaque-Id", o.text); continue;
      case Option::kContext: *tail.ctx = o.ctx; continue;
      default: break;
    }
    if (o.slot < 0 || o.slot >= endpoint.fieldCount) continue;
    void* field = fields[o.slot];
    switch (endpoint.fields[o.slot].kind) {
      case Kind::Text: *static_cast<std::string*>(field) = o.text; break;
      case Kind::List: *static_cast<std::vector<std::string>*>(field) = o.list; break;
      case Kind::OptBool: *static_cast<std::optional<bool>*>(field) = o.flag; break;
      case Kind::OptInt: *static_cast<std::optional<int64_t>*>(field) = o.number; break;
      case Kind::Duration: *static_cast<std::chrono::nanoseconds*>(field) = std::chrono::nanoseconds(o.number); break;
      case Kind::Any: *static_cast<std::optional<AnyValue>*>(field) = o.any; break;
      case Kind::Body: *static_cast<std::shared_ptr<::trovex::Body>*>(field) = o.body; break;
    }
  }
}

std::shared_ptr<Instrumentation> InstrumentOf(Transport* transport) {
  if (auto* instrumented = dynamic_cast<Instrumented*>(transport)) return instrumented->InstrumentationEnabled();
  return nullptr;
}

}  // namespace engine

Option Option::Make(int16_t slot, std::string value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::Text;
  o.text = std::move(value);
  return o;
}
Option Option::Make(int16_t slot, std::vector<std::string> value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::List;
  o.list = std::move(value);
  return o;
}
Option Option::Make(int16_t slot, bool value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::Bool;
  o.flag = value;
  return o;
}
Option Option::Make(int16_t slot, int64_t value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::Int;
  o.number = value;
  return o;
}
Option Option::Make(int16_t slot, std::chrono::nanoseconds value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::Duration;
  o.number = value.count();
  return o;
}
Option Option::Make(int16_t slot, AnyValue value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::Any;
  o.any = std::move(value);
  return o;
}
Option Option::Make(int16_t slot, std::shared_ptr<::trovex::Body> value) {
  Option o;
  o.slot = slot;
  o.holds = Holds::Body;
  o.body = std::move(value);
  return o;
}

Option CommonOptions::WithContext(ContextPtr ctx) {
  Option o;
  o.slot = Option::kContext;
  o.holds = Option::Holds::Context;
  o.ctx = std::move(ctx);
  return o;
}
Option CommonOptions::WithHeader(std::vector<std::pair<std::string, std::string>> pairs) {
  Option o;
  o.slot = Option::kHeader;
  o.holds = Option::Holds::Pairs;
  o.pairs = std::move(pairs);
  return o;
}
Option CommonOptions::WithHeader(std::string name, std::string value) {
  return WithHeader({{std::move(name), std::move(value)}});
}
Option CommonOptions::WithPretty() { return Option::Make(Option::kPretty, true); }
Option CommonOptions::WithHuman() { return Option::Make(Option::kHuman, true); }
Option CommonOptions::WithErrorTrace() { return Option::Make(Option::kErrorTrace, true); }
Option CommonOptions::WithFilterPath(std::vector<std::string> paths) { return Option::Make(Option::kFilterPath, std::move(paths)); }
Option CommonOptions::WithOpaqueID(std::string id) { return Option::Make(Option::kOpaqueID, std::move(id)); }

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
