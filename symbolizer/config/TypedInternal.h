#pragma once

// Storage helpers over type descriptions; not for callers.

#include <chrono>
#include <cstring>
#include <string>

#include "Internal.h"
#include "Tags.h"
#include "Types.h"
#include "Validate.h"

namespace kelvara {

// An owned value of a described type.
class Box {
 public:
  explicit Box(const TypeInfo* t) : t_(t), p_(t->create()) {}
  ~Box() {
    if (p_) t_->destroy(p_);
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  TypedRef ref() const { return TypedRef{t_, p_}; }
  void* p() const { return p_; }

 private:
  const TypeInfo* t_;
  void* p_;
};

inline int64_t readInt(const TypeInfo* t, const void* p) {
  switch (t->bits) {
    case 8: return *static_cast<const int8_t*>(p);
    case 16: return *static_cast<const int16_t*>(p);
    case 32: return *static_cast<const int32_t*>(p);
    default: return *static_cast<const int64_t*>(p);
  }
}
inline uint64_t readUint(const TypeInfo* t, const void* p) {
  switch (t->bits) {
    case 8: return *static_cast<const uint8_t*>(p);
    case 16: return *static_cast<const uint16_t*>(p);
    case 32: return *static_cast<const uint32_t*>(p);
    default: return *static_cast<const uint64_t*>(p);
  }
}
inline double readFloat(const TypeInfo* t, const void* p) {
  return t->bits == 32 ? double(*static_cast<const float*>(p)) : *static_cast<const double*>(p);
}
inline int64_t readDuration(const void* p) { return static_cast<const std::chrono::nanoseconds*>(p)->count(); }
inline const std::string& readString(const void* p) { return *static_cast<const std::string*>(p); }

// A field of a record with its tag read under the options.
struct resolvedField {
  std::string name;
  const FieldInfo* info = nullptr;
  TypedRef value;
  Options* options = nullptr;
  tagOptions tag;
  std::vector<validatorTag> validators;
};

}  // namespace kelvara

namespace kelvara {

Err runValidators(TypedRef value, const std::vector<validatorTag>& validators);
Err tryValidate(TypedRef value);
// unset: the value is what the record held because the configuration did not set it, so an
// empty list or map stands for an absent one.
Err tryRecursiveValidate(TypedRef value, Options& opts, const std::vector<validatorTag>& validators,
                         bool unset = false);
// skip is set for private and ignored fields; holder keeps a copy of the options when the field's
// handling differs.
Err accessField(TypedRef record, size_t index, Options& opts, std::optional<Options>& holder,
                resolvedField& out, bool& skip);
Err param2Duration(const std::string& text, int64_t& out);

}  // namespace kelvara
