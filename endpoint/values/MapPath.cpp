#include <type_traits>

#include "Log.h"
#include "StringLib.h"
#include "StringTo.h"
#include "UnicodeString.h"
#include "Value.h"

namespace Value {

namespace {

StatusCode MapPathTraced(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

// One part of a path, as reading operations (get, remove) see it.
struct ReadPart {
  std::string_view key;
  bool indexed = false;
  uint32_t index = 0;
};

// An indexed part has a '[' before the first ']' with at least one character between them;
// any other part is a key as written.
StatusCode ParseReadPart(std::string_view part, ReadPart& out) {
  size_t open = part.find('[');
  size_t close = part.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close ||
      close - open < 2) {
    out.key = part;
    return StatusCode::Success;
  }
  if (open == 0 || close != part.size() - 1) return MapPathTraced(StatusCode::InvalidParameter);
  StatusCode status = string_to_u32(part.data() + open + 1, close - open - 1, &out.index);
  if (status != StatusCode::Success) return MapPathTraced(status);
  out.key = part.substr(0, open);
  out.indexed = true;
  return StatusCode::Success;
}

// Walks every part but the last through sub-maps, then hands the last to `last`; a walk through
// a map that is not const is for a write into the last.
template <typename MapT, typename Last>
StatusCode WalkForRead(MapT& map, std::string_view path, Last&& last) {
  MapT* current = &map;
  Map level;
  for (;;) {
    size_t dot = path.find('.');
    ReadPart part;
    StatusCode status = ParseReadPart(path.substr(0, dot), part);
    if (status != StatusCode::Success) return status;
    if (dot == std::string_view::npos) {
      status = last(*current, part);
      if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
      return status;
    }
    Map next;
    if constexpr (std::is_const_v<MapT>) {
      status = part.indexed ? current->GetMapFromArray(part.key, part.index, next)
                            : current->GetMap(part.key, next);
    } else {
      status = part.indexed ? current->GetMapFromArrayToWrite(part.key, part.index, next)
                            : current->GetMapToWrite(part.key, next);
    }
    if (status != StatusCode::Success) return status;
    path.remove_prefix(dot + 1);
    if (path.empty()) return MapPathTraced(StatusCode::InvalidParameter);
    level = std::move(next);
    current = &level;
  }
}

template <typename T>
StatusCode GetAt(const Map& map, std::string_view path, T& out,
                 StatusCode (Map::*plain)(std::string_view, T&) const,
                 StatusCode (Map::*indexed)(std::string_view, size_t, T&) const) {
  return WalkForRead(map, path, [&](const Map& at, const ReadPart& part) {
    return part.indexed ? (at.*indexed)(part.key, part.index, out) : (at.*plain)(part.key, out);
  });
}

}  // namespace

StatusCode Map::GetAtPath(std::string_view path, std::string& out) const {
  return GetAt(*this, path, out, &Map::GetString, &Map::GetArrayString);
}

StatusCode Map::GetAtPath(std::string_view path, std::filesystem::path& out) const {
  return WalkForRead(*this, path, [&](const Map& at, const ReadPart& part) {
    if (!part.indexed) return at.GetPath(part.key, out);
    std::string text;
    StatusCode status = at.GetArrayString(part.key, part.index, text);
    if (status == StatusCode::Success) out = std::filesystem::path(std::move(text));
    return status;
  });
}

StatusCode Map::GetAtPath(std::string_view path, bool& out) const {
  return GetAt(*this, path, out, &Map::GetBool, &Map::GetArrayBool);
}
StatusCode Map::GetAtPath(std::string_view path, uint64_t& out) const {
  return GetAt(*this, path, out, &Map::GetU64, &Map::GetArrayU64);
}
StatusCode Map::GetAtPath(std::string_view path, uint32_t& out) const {
  return GetAt(*this, path, out, &Map::GetU32, &Map::GetArrayU32);
}
StatusCode Map::GetAtPath(std::string_view path, uint8_t& out) const {
  return GetAt(*this, path, out, &Map::GetU8, &Map::GetArrayU8);
}
StatusCode Map::GetAtPath(std::string_view path, int64_t& out) const {
  return GetAt(*this, path, out, &Map::GetS64, &Map::GetArrayS64);
}
StatusCode Map::GetAtPath(std::string_view path, int16_t& out) const {
  return GetAt(*this, path, out, &Map::GetS16, &Map::GetArrayS16);
}
StatusCode Map::GetAtPath(std::string_view path, double& out) const {
  return GetAt(*this, path, out, &Map::GetDouble, &Map::GetArrayDouble);
}
StatusCode Map::GetAtPath(std::string_view path, Map& out) const {
  return GetAt(*this, path, out, &Map::GetMap, &Map::GetMapFromArray);
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::U64: return "unsigned number";
    case Type::S64: return "signed number";
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::Vector: return "array";
    case Type::Map: return "map";
  }
  return "unknown";
}

StatusCode Map::TypeAtPath(std::string_view path, Type& out) const {
  return WalkForRead(*this, path, [&](const Map& at, const ReadPart& part) -> StatusCode {
    Ptr value;
    if (part.indexed) {
      Vector* list = nullptr;
      StatusCode status = at.GetVector(part.key, list);
      if (status == StatusCode::Success) status = list->GetAt(part.index, value);
      if (status != StatusCode::Success) return status;
    } else {
      const Ptr* found = at.Find(part.key);
      if (found != nullptr) value = *found;
    }
    if (!value) return MapPathTraced(StatusCode::NotFound);
    out = value->GetType();
    return StatusCode::Success;
  });
}

StatusCode Map::GetAtPath(std::string_view path, UnicodeString& out) const {
  return WalkForRead(*this, path, [&](const Map& at, const ReadPart& part) {
    if (!part.indexed) return at.GetUnicodeString(part.key, out);
    Vector* list = nullptr;
    StatusCode status = at.GetVector(part.key, list);
    if (status != StatusCode::Success) return status;
    return list->GetUnicodeStringAt(part.index, out);
  });
}

StatusCode Map::RemoveAtPath(std::string_view path) {
  return WalkForRead(*this, path, [&](Map& at, const ReadPart& part) {
    if (part.indexed) return StatusCode(StatusCode::NotSupported);
    return at.Remove(part.key);
  });
}

// ---------------------------------------------------------------- setting by path

namespace {

struct WritePart {
  std::string_view key;
  bool indexed = false;
  bool append = false;
  int32_t index = 0;
};

StatusCode ParseWritePart(std::string_view part, WritePart& out) {
  size_t open = part.find('[');
  size_t close = part.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
    out.key = part;
    return StatusCode::Success;
  }
  if (close != part.size() - 1) return MapPathTraced(StatusCode::InvalidParameter);
  out.key = part.substr(0, open);
  out.indexed = true;
  if (close == open + 1) {
    out.append = true;
    return StatusCode::Success;
  }
  StatusCode status = StringLib::ParseInt32(part.data() + open + 1, close - open - 1, &out.index);
  if (status != StatusCode::Success) return MapPathTraced(status);
  return StatusCode::Success;
}

StatusCode ResolveForWrite(Map& at, const WritePart& part, bool create, Map& next) {
  if (!part.indexed)
    return create ? at.GetOrAddMap(part.key, next) : at.GetMapToWrite(part.key, next);
  if (part.append) {
    if (!create) return MapPathTraced(StatusCode::InvalidParameter);
    StatusCode status = at.AppendSharedMap(part.key, next);
    if (status != StatusCode::Success) return status;
    return StatusCode::Success;
  }
  size_t index = 0;
  if (part.index == -1) {
    size_t count = 0;
    StatusCode status = at.GetVectorSize(part.key, count);
    if (status != StatusCode::Success) return status;
    if (count == 0) return MapPathTraced(StatusCode::UnexpectedFailure);
    index = count - 1;
  } else if (part.index < 0) {
    return MapPathTraced(StatusCode::OutOfRange);
  } else {
    index = static_cast<size_t>(part.index);
  }
  return at.GetMapFromArrayToWrite(part.key, index, next);
}

template <typename Store>
StatusCode WalkForWrite(Map& map, std::string_view path, bool create, Store&& store) {
  Map* current = &map;
  Map level;
  for (;;) {
    size_t dot = path.find('.');
    WritePart part;
    StatusCode status = ParseWritePart(path.substr(0, dot), part);
    if (status != StatusCode::Success) return status;
    if (dot == std::string_view::npos) {
      if (part.indexed && !part.append) return MapPathTraced(StatusCode::InvalidParameter);
      status = store(*current, part);
      if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
      return status;
    }
    Map next;
    status = ResolveForWrite(*current, part, create, next);
    if (status != StatusCode::Success) return status;
    path.remove_prefix(dot + 1);
    if (path.empty()) return MapPathTraced(StatusCode::InvalidParameter);
    level = std::move(next);
    current = &level;
  }
}

}  // namespace

StatusCode Map::SetAtPath(std::string_view path, bool create, std::string_view value) {
  return WalkForWrite(*this, path, create, [&](Map& at, const WritePart& part) {
    return part.append ? at.AppendString(part.key, value) : at.SetString(part.key, value);
  });
}

StatusCode Map::SetAtPath(std::string_view path, bool create, const char* value) {
  return SetAtPath(path, create, std::string_view(value));
}

StatusCode Map::SetAtPath(std::string_view path, bool create, bool value) {
  return WalkForWrite(*this, path, create, [&](Map& at, const WritePart& part) {
    return part.append ? at.AppendBool(part.key, value) : at.SetBool(part.key, value);
  });
}

StatusCode Map::SetAtPath(std::string_view path, bool create, uint64_t value) {
  return WalkForWrite(*this, path, create, [&](Map& at, const WritePart& part) {
    return part.append ? at.AppendU64(part.key, value) : at.SetU64(part.key, value);
  });
}

StatusCode Map::SetAtPath(std::string_view path, bool create, int64_t value) {
  return WalkForWrite(*this, path, create, [&](Map& at, const WritePart& part) {
    return part.append ? at.AppendS64(part.key, value) : at.SetS64(part.key, value);
  });
}

StatusCode Map::SetAtPath(std::string_view path, bool create, double value) {
  return WalkForWrite(*this, path, create, [&](Map& at, const WritePart& part) {
    return part.append ? at.AppendDouble(part.key, value) : at.SetDouble(part.key, value);
  });
}

}  // namespace Value
