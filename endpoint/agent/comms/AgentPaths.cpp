#include <functional>
#include <string_view>

#include "AgentComms.h"
#include "StringTo.h"
#include "TraceStatus.h"
#include "Value.h"

namespace AgentComms {
namespace {

// A part "key[...]" whose ']' closes it; anything else is a plain key.
bool SplitArrayStep(std::string_view part, std::string_view& key, std::string_view& index,
                    bool& closedAtEnd) {
  const size_t open = part.find('[');
  if (open == std::string_view::npos) return false;
  const size_t close = part.find(']', open);
  if (close == std::string_view::npos) return false;
  key = part.substr(0, open);
  index = part.substr(open + 1, close - open - 1);
  closedAtEnd = close + 1 == part.size();
  return true;
}

StatusCode ParseIndex(std::string_view text, bool allowSigned, int64_t& out) {
  if (text.empty()) return StatusCode::InvalidFormat;
  size_t i = 0;
  bool negative = false;
  if (allowSigned && text[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i == text.size()) return StatusCode::InvalidFormat;
  int64_t value = 0;
  const int64_t limit = allowSigned ? 2147483648LL : 4294967295LL;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return StatusCode::InvalidFormat;
    value = value * 10 + (text[i] - '0');
    if (value > limit) return StatusCode::OutOfRange;
  }
  if (allowSigned && !negative && value == limit) return StatusCode::OutOfRange;
  out = negative ? -value : value;
  return StatusCode::Success;
}

using Store = std::function<StatusCode(Value::Map& map, std::string_view key, bool append)>;

// The rest of the path after the first '.'; InvalidParameter when nothing follows it.
StatusCode Rest(std::string_view path, std::string_view& rest) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  rest = path.substr(dot + 1);
  if (rest.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return StatusCode::Success;
}

StatusCode ElementMap(Value::Map& map, std::string_view key, int64_t index, Value::Map& out) {
  if (index == -1) {
    size_t size = 0;
    const StatusCode status = map.GetVectorSize(key, size);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (size == 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    index = static_cast<int64_t>(size) - 1;
  }
  const StatusCode status = map.GetMapFromArray(key, static_cast<size_t>(index), out);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode SetAt(Value::Map& map, std::string_view path, bool create, const Store& store) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const std::string_view part = path.substr(0, path.find('.'));
  const bool last = part.size() == path.size();
  std::string_view key;
  std::string_view index;
  bool closedAtEnd = false;
  Value::Map next;
  if (SplitArrayStep(part, key, index, closedAtEnd)) {
    if (!closedAtEnd) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    if (index.empty()) {
      if (last) return store(map, key, true);
      if (!create) NV_RETURN_TRACED(StatusCode::InvalidParameter);
      Value::Map element;
      map.AppendSharedMap(key, element);
      next = element.Share();
    } else {
      int64_t n = 0;
      const StatusCode status = ParseIndex(index, true, n);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      if (last) NV_RETURN_TRACED(StatusCode::InvalidParameter);
      const StatusCode found = ElementMap(map, key, n, next);
      if (found != StatusCode::Success) return found;
    }
  } else if (last) {
    return store(map, part, false);
  } else {
    const StatusCode status = create ? map.GetOrAddMap(part, next) : map.GetMap(part, next);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  std::string_view rest;
  const StatusCode status = Rest(path, rest);
  if (status != StatusCode::Success) return status;
  return SetAt(next, rest, create, store);
}

StatusCode ClearAt(Value::Map& map, std::string_view path) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const std::string_view part = path.substr(0, path.find('.'));
  const bool last = part.size() == path.size();
  std::string_view key;
  std::string_view index;
  bool closedAtEnd = false;
  Value::Map next;
  int64_t n = 0;
  // "key[]" is no array step here: the brackets belong to the key.
  if (SplitArrayStep(part, key, index, closedAtEnd) && ParseIndex(index, false, n) == 0) {
    if (!closedAtEnd || key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    if (last) NV_RETURN_TRACED(StatusCode::NotSupported);
    const StatusCode found = ElementMap(map, key, n, next);
    if (found != StatusCode::Success) return found;
  } else if (!part.empty() && part[0] == '[') {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  } else if (last) {
    const StatusCode status = map.Remove(part);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    return StatusCode::Success;
  } else {
    const StatusCode status = map.GetMap(part, next);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  std::string_view rest;
  const StatusCode status = Rest(path, rest);
  if (status != StatusCode::Success) return status;
  return ClearAt(next, rest);
}

}  // namespace

StatusCode SetPath(Value::Map& document, const std::string& path, bool create,
                   const std::string& value) {
  return SetAt(document, path, create, [&value](Value::Map& map, std::string_view key, bool append) {
    return append ? map.AppendString(key, value) : map.SetString(key, value);
  });
}

StatusCode SetPathBool(Value::Map& document, const std::string& path, bool create, bool value) {
  return SetAt(document, path, create, [value](Value::Map& map, std::string_view key, bool append) {
    return append ? map.AppendBool(key, value) : map.SetBool(key, value);
  });
}

StatusCode ClearPath(Value::Map& document, const std::string& path) {
  return ClearAt(document, path);
}

}  // namespace AgentComms
