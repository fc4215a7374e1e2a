#include "Log.h"
#include "Value.h"
#include "ValueInternal.h"

namespace Value {

Ptr Map::Clone() const {
  // The copy always gets a table of its own, so that it can be stored anywhere and read
  // without being changed.
  auto copy = std::make_shared<Map>();
  EntryTable& table = copy->Table();
  table.Reserve(Size());
  for (const auto& [key, value] : Entries()) table.Set(key, value->Clone());
  return copy;
}

StatusCode Map::CopyFrom(const Map& other) {
  // Clearing a table that is also the source would lose the source.
  if (SharesWith(other)) return StatusCode::Success;
  EntryTable& table = EmptyOwnTable();
  table.Reserve(other.Size());
  for (const auto& [key, value] : other.Entries()) Set(key, value->Clone());
  return StatusCode::Success;
}

StatusCode Map::ShareValuesOf(const Map& other) {
  if (SharesWith(other)) return StatusCode::Success;
  EntryTable& table = EmptyOwnTable();
  table.Reserve(other.Size());
  for (const auto& [key, value] : other.Entries()) table.Set(key, value);
  return StatusCode::Success;
}

StatusCode Map::Merge(const Map& other) {
  StatusCode result = StatusCode::Success;
  for (const auto& [key, value] : other.Entries()) {
    Ptr* mine = Table().Find(key);
    if (mine == nullptr) {
      StatusCode status = Set(key, value->Clone());
      if (status != StatusCode::Success) {
        NV_TRACE_SET(status);
        result = status;
      }
      continue;
    }
    Map* source = AsMap(value);
    Map* target = source != nullptr ? WritableMap(*mine) : nullptr;
    if (target != nullptr && source != nullptr) {
      StatusCode status = target->Merge(*source);
      if (status != StatusCode::Success) {
        NV_TRACE_SET(status);
        result = status;
      }
    }
  }
  return result;
}

StatusCode Map::MergeMissing(const Map& other) {
  for (const auto& [key, value] : other.Entries()) {
    if (!Contains(key)) Set(key, value->Clone());
  }
  return StatusCode::Success;
}

int Map::Compare(const Base& other) const {
  if (other.GetType() != Type::Map) {
    NV_TRACE_SET(StatusCode::InvalidType);
    return 1;
  }
  const Map& theirs = static_cast<const Map&>(other);
  if (Size() != theirs.Size()) return Size() < theirs.Size() ? -1 : 1;
  for (const auto& [key, value] : Entries()) {
    const Ptr* match = theirs.Find(key);
    if (match == nullptr) return -1;
    int result = value->Compare(**match);
    if (result != 0) return result;
  }
  return 0;
}

// Whatever lies under a hidden key is replaced whole: a sub-document or a number can be as
// secret as a text.
std::shared_ptr<Map> Map::RedactedCopy(const Map& source,
                                       const std::function<bool(const std::string&)>& hide,
                                       const std::string& replacement) {
  auto copy = std::make_shared<Map>();
  EntryTable& table = copy->Table();
  table.Reserve(source.Size());
  for (const auto& [key, value] : source.Entries()) {
    if (hide(key)) {
      table.Set(key, String::Create(replacement));
    } else if (value->GetType() == Type::Map) {
      table.Set(key, RedactedCopy(static_cast<const Map&>(*value), hide, replacement));
    } else if (value->GetType() == Type::Vector) {
      table.Set(key, Vector::RedactedCopy(static_cast<const Vector&>(*value), hide, replacement,
                                          false));
    } else {
      table.Set(key, value->Clone());
    }
  }
  return copy;
}

std::shared_ptr<Vector> Vector::RedactedCopy(const Vector& source,
                                             const std::function<bool(const std::string&)>& hide,
                                             const std::string& replacement, bool replace) {
  auto copy = std::make_shared<Vector>();
  copy->elements_.reserve(source.Size());
  for (const Ptr& element : source.elements_) {
    if (replace) {
      copy->elements_.push_back(String::Create(replacement));
    } else if (element->GetType() == Type::Map) {
      copy->elements_.push_back(
          Map::RedactedCopy(static_cast<const Map&>(*element), hide, replacement));
    } else if (element->GetType() == Type::Vector) {
      copy->elements_.push_back(
          RedactedCopy(static_cast<const Vector&>(*element), hide, replacement, false));
    } else {
      copy->elements_.push_back(element->Clone());
    }
  }
  return copy;
}

}  // namespace Value
