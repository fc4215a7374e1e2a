#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Http.h"
#include "Transport.h"

// What every generated request type shares: transport, response, value kinds, the option value
// and the one engine that sends every request from its descriptor.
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

// A query value of any kind, kept in its text form: true, 100, 1e+06, "x".
class AnyValue {
 public:
  AnyValue(bool value) : text_(value ? "true" : "false") {}            // NOLINT: implicit by design
  AnyValue(int value) : text_(std::to_string(value)) {}                // NOLINT
  AnyValue(long value) : text_(std::to_string(value)) {}               // NOLINT
  AnyValue(long long value) : text_(std::to_string(value)) {}          // NOLINT
  AnyValue(unsigned value) : text_(std::to_string(value)) {}           // NOLINT
  AnyValue(unsigned long value) : text_(std::to_string(value)) {}      // NOLINT
  AnyValue(unsigned long long value) : text_(std::to_string(value)) {}  // NOLINT
  AnyValue(double value);                                               // NOLINT
  AnyValue(float value);                                                // NOLINT
  AnyValue(const char* value) : text_(value) {}                         // NOLINT
  AnyValue(std::string value) : text_(std::move(value)) {}              // NOLINT
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Below one millisecond "<n>nanos", else whole milliseconds "<n>ms".
std::string formatDuration(std::chrono::nanoseconds duration);

// The HTTP request of one call: parsed URL, empty header set, background context; a body in
// memory also gets its length and a replay function.
Result<HttpRequest> newRequest(const std::string& method, const std::string& url, std::shared_ptr<::trovex::Body> body);

// One option of a table function: a value for one field of the request record. Slots from 0 are
// the record's own fields in record order; the negative ones are the common tail.
struct Option {
  enum Common : int16_t { kPretty = -1, kHuman = -2, kErrorTrace = -3, kFilterPath = -4, kHeader = -5, kContext = -6, kOpaqueID = -7 };
  enum class Holds : uint8_t { Text, List, Bool, Int, Duration, Any, Body, Context, Pairs };

  int16_t slot = 0;
  Holds holds = Holds::Text;
  bool flag = false;
  int64_t number = 0;
  std::string text;
  std::vector<std::string> list;
  std::optional<AnyValue> any;
  std::shared_ptr<::trovex::Body> body;
  ContextPtr ctx;
  std::vector<std::pair<std::string, std::string>> pairs;

  static Option Make(int16_t slot, std::string value);
  static Option Make(int16_t slot, std::vector<std::string> value);
  static Option Make(int16_t slot, bool value);
  static Option Make(int16_t slot, int64_t value);
  static Option Make(int16_t slot, std::chrono::nanoseconds value);
  static Option Make(int16_t slot, AnyValue value);
  static Option Make(int16_t slot, std::shared_ptr<::trovex::Body> value);
};

// Makers every table function offers on top of those of its own fields.
struct CommonOptions {
  static Option WithContext(ContextPtr ctx);
  static Option WithHeader(std::vector<std::pair<std::string, std::string>> pairs);
  static Option WithHeader(std::string name, std::string value);
  static Option WithPretty();
  static Option WithHuman();
  static Option WithErrorTrace();
  static Option WithFilterPath(std::vector<std::string> paths);
  static Option WithOpaqueID(std::string id);
};

namespace engine {

enum class Kind : uint8_t { Text, List, OptBool, OptInt, Duration, Any, Body };
// How a path part is escaped: segment keeps only the unreserved set; pchar also keeps the
// sub-delimiters, ":" and "@"; caller is pchar that lets "%" pass, for callers' own escapes.
enum class Dialect : uint8_t { Segment, Pchar, Caller };

struct Field {
  Kind kind;
  const char* key;   // query key, or nullptr
  const char* part;  // path-part name, or nullptr
  bool required;
  bool unrecorded;  // a part written but never handed to RecordPathPart
};
struct Piece {
  const char* literal;  // nullptr for a part
  int16_t field;
  bool optional;
  const char* lead;  // an optional part's literal segment before it, or nullptr
};
struct Endpoint {
  const char* name;
  const char* method;
  const char* methodIfUnset;  // with methodField: the method when that part is empty
  int16_t methodField;
  const Piece* pieces;
  uint16_t pieceCount;
  const Field* fields;
  uint16_t fieldCount;
  Dialect dialect;
  int16_t bodyField;  // -1: the type has no body
  bool bare;          // the target is the path alone, without "http://"
};
struct Tail {
  bool pretty;
  bool human;
  bool errorTrace;
  const std::vector<std::string>* filterPath;
  const ::trovex::Header* header;
  const std::shared_ptr<Instrumentation>* instrument;
};
struct TailRefs {
  bool* pretty;
  bool* human;
  bool* errorTrace;
  std::vector<std::string>* filterPath;
  ::trovex::Header* header;
  ContextPtr* ctx;
};

// fields[i] points at the record's field i, of the kind the descriptor gives.
Result<Response> Perform(const Endpoint& endpoint, const void* const* fields, const Tail& tail, const ContextPtr& context,
                         Transport& transport);
void Apply(const Endpoint& endpoint, void* const* fields, const TailRefs& tail, const Option* options, size_t count);
std::shared_ptr<Instrumentation> InstrumentOf(Transport* transport);
// A path part as the dialect writes it.
std::string EscapePart(std::string_view text, Dialect dialect);

}  // namespace engine
}  // namespace trovex::tvqapi
