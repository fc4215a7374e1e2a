#include <cstdint>
#include <string_view>
#include <utility>

#include "ArtifactPathWriter.h"
#include "StringTo.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

// "name[...]" when a '[' comes before the first ']'; that ']' must end the segment.
bool ListSegmentOf(std::string_view segment, std::string_view& name, std::string_view& index,
                   bool& wellFormed) {
  const size_t close = segment.find(']');
  const size_t open = segment.find('[');
  if (close == std::string_view::npos || open == std::string_view::npos || open > close) {
    return false;
  }
  name = segment.substr(0, open);
  index = segment.substr(open + 1, close - open - 1);
  wellFormed = close + 1 == segment.size();
  return true;
}

StatusCode ListElementAt(Value::Map& map, std::string_view name, int32_t index, Value::Map& out) {
  size_t position = static_cast<size_t>(index);
  if (index == -1) {
    size_t size = 0;
    const StatusCode status = map.GetVectorSize(name, size);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (size == 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    position = size - 1;
  }
  const StatusCode status = map.GetMapFromArray(name, position, out);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

// One segment per turn, so that a path of many segments does not deepen the stack.
StatusCode WriteS64At(Value::Map& document, std::string_view path, bool createMissing,
                      int64_t value) {
  Value::Map map = document.Share();
  for (;;) {
    const size_t dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    if (segment.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    const bool last = dot == std::string_view::npos;
    Value::Map inner;
    std::string_view name, index;
    bool wellFormed = false;
    if (ListSegmentOf(segment, name, index, wellFormed)) {
      if (!wellFormed) NV_RETURN_TRACED(StatusCode::InvalidParameter);
      if (index.empty()) {
        if (last) return map.AppendS64(name, value);
        if (!createMissing) NV_RETURN_TRACED(StatusCode::InvalidParameter);
        Value::Map element;
        map.AppendSharedMap(name, element);
        inner = element.Share();
      } else {
        int64_t number = 0;
        const StatusCode parsed = string_to_s64(index.data(), index.size(), &number);
        if (parsed != StatusCode::Success) NV_RETURN_TRACED(parsed);
        if (number < INT32_MIN || number > INT32_MAX) NV_RETURN_TRACED(StatusCode::OutOfRange);
        if (last) NV_RETURN_TRACED(StatusCode::InvalidParameter);
        const StatusCode found = ListElementAt(map, name, static_cast<int32_t>(number), inner);
        if (found != StatusCode::Success) return found;
      }
    } else if (last) {
      return map.SetS64(segment, value);
    } else {
      const StatusCode status =
          createMissing ? map.GetOrAddMap(segment, inner) : map.GetMap(segment, inner);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    }
    path = path.substr(dot + 1);
    if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
    map = std::move(inner);
  }
}

}  // namespace

namespace Artifacts {

StatusCode SetPathS64(Value::Map& document, const std::string& path, bool createMissing,
                      int64_t value) {
  return WriteS64At(document, path, createMissing, value);
}

}  // namespace Artifacts
