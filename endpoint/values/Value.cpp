#include "Value.h"

#include <msgpack.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "Buffer.h"
#include "Log.h"
#include "StringLib.h"
#include "StringTo.h"
#include "ValueInternal.h"

namespace Value {

StatusCode Base::GetNull() const {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}
StatusCode Base::GetBool(bool&) const {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}
StatusCode Base::GetDouble(double&) const {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}
StatusCode Base::GetU64(uint64_t&) const {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}
StatusCode Base::GetS64(int64_t&) const {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}
StatusCode Base::GetString(std::string&) const { return StatusCode::InvalidType; }
StatusCode Base::GetBytes(Buffer&) const {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}

namespace {

template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

template <typename T>
void AppendDecimal(std::string& out, T value) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

template <typename T>
StatusCode DecimalText(T value, std::string& out) {
  out.clear();
  AppendDecimal(out, value);
  return StatusCode::Success;
}

StatusCode Invalid() {
  NV_TRACE_RETURN(StatusCode::InvalidType);
  return StatusCode::InvalidType;
}

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool DoubleToU64(double value, uint64_t& out) {
  if (std::isnan(value) || value < 0 || value >= kTwoTo64) return false;
  uint64_t truncated = static_cast<uint64_t>(value);
  if (static_cast<double>(truncated) != value) return false;
  out = truncated;
  return true;
}

bool DoubleToS64(double value, int64_t& out) {
  if (std::isnan(value) || value < -kTwoTo63 || value >= kTwoTo63) return false;
  int64_t truncated = static_cast<int64_t>(value);
  if (static_cast<double>(truncated) != value) return false;
  out = truncated;
  return true;
}

// "0x" or "0X" and hexadecimal digits only, the whole text.
bool HexText(std::string_view text, uint64_t& out) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  const char* first = text.data() + 2;
  const char* last = text.data() + text.size();
  uint64_t value = 0;
  auto result = std::from_chars(first, last, value, 16);
  if (result.ec != std::errc() || result.ptr != last) return false;
  out = value;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Null

Ptr Null::Clone() const { return std::make_shared<Null>(); }

int Null::Compare(const Base& other) const {
  return other.GetType() == Type::Null ? 0 : -1;
}

StatusCode Null::AppendJson(std::string& out) const {
  out.append("null", 4);
  return StatusCode::Success;
}

// ---------------------------------------------------------------- Bool

Ptr Bool::Clone() const { return std::make_shared<Bool>(value_); }

StatusCode Bool::Clear() {
  value_ = false;
  return StatusCode::Success;
}

int Bool::Compare(const Base& other) const {
  bool theirs = false;
  if (other.GetBool(theirs) != StatusCode::Success) return -1;
  return Order<int>(value_, theirs);
}

StatusCode Bool::AppendJson(std::string& out) const {
  if (value_)
    out.append("true", 4);
  else
    out.append("false", 5);
  return StatusCode::Success;
}

StatusCode Bool::GetBool(bool& out) const {
  out = value_;
  return StatusCode::Success;
}

StatusCode Bool::GetString(std::string& out) const {
  out.assign(value_ ? "true" : "false");
  return StatusCode::Success;
}

// ---------------------------------------------------------------- U64

Ptr U64::Clone() const { return std::make_shared<U64>(value_); }

StatusCode U64::Clear() {
  value_ = 0;
  return StatusCode::Success;
}

int U64::Compare(const Base& other) const {
  uint64_t theirs = 0;
  if (other.GetU64(theirs) != StatusCode::Success) return -1;
  return Order(value_, theirs);
}

StatusCode U64::AppendJson(std::string& out) const {
  AppendDecimal(out, value_);
  return StatusCode::Success;
}

StatusCode U64::GetDouble(double& out) const {
  out = static_cast<double>(value_);
  return StatusCode::Success;
}

StatusCode U64::GetU64(uint64_t& out) const {
  out = value_;
  return StatusCode::Success;
}

StatusCode U64::GetS64(int64_t& out) const {
  if (value_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Invalid();
  out = static_cast<int64_t>(value_);
  return StatusCode::Success;
}

StatusCode U64::GetString(std::string& out) const { return DecimalText(value_, out); }

// ---------------------------------------------------------------- S64

Ptr S64::Clone() const { return std::make_shared<S64>(value_); }

StatusCode S64::Clear() {
  value_ = 0;
  return StatusCode::Success;
}

int S64::Compare(const Base& other) const {
  int64_t theirs = 0;
  if (other.GetS64(theirs) != StatusCode::Success) return -1;
  return Order(value_, theirs);
}

StatusCode S64::AppendJson(std::string& out) const {
  AppendDecimal(out, value_);
  return StatusCode::Success;
}

StatusCode S64::GetDouble(double& out) const {
  out = static_cast<double>(value_);
  return StatusCode::Success;
}

StatusCode S64::GetU64(uint64_t& out) const {
  if (value_ < 0) return Invalid();
  out = static_cast<uint64_t>(value_);
  return StatusCode::Success;
}

StatusCode S64::GetS64(int64_t& out) const {
  out = value_;
  return StatusCode::Success;
}

StatusCode S64::GetString(std::string& out) const { return DecimalText(value_, out); }

// ---------------------------------------------------------------- Double

Ptr Double::Clone() const { return std::make_shared<Double>(value_); }

StatusCode Double::Clear() {
  value_ = 0.0;
  return StatusCode::Success;
}

int Double::Compare(const Base& other) const {
  double theirs = 0;
  if (other.GetDouble(theirs) != StatusCode::Success) return -1;
  // A NaN is neither smaller nor greater than anything.
  return Order(value_, theirs);
}

StatusCode Double::AppendJson(std::string& out) const {
  AppendJsonDouble(out, value_);
  return StatusCode::Success;
}

StatusCode Double::GetDouble(double& out) const {
  out = value_;
  return StatusCode::Success;
}

StatusCode Double::GetU64(uint64_t& out) const {
  if (!DoubleToU64(value_, out)) return Invalid();
  return StatusCode::Success;
}

StatusCode Double::GetS64(int64_t& out) const {
  if (!DoubleToS64(value_, out)) return Invalid();
  return StatusCode::Success;
}

StatusCode Double::GetString(std::string& out) const {
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value_, std::chars_format::fixed, 6);
  out.assign(text, result.ptr);
  return StatusCode::Success;
}

char* JsonDoubleText(double value, char* text) {
  // Not representable in JSON.
  if (!std::isfinite(value)) {
    memcpy(text, "null", 4);
    return text + 4;
  }
  std::to_chars_result result;
  char* end = text + kJsonDoubleRoom;
  if (value > -1e15 && value < 1e15 && value == std::trunc(value)) {
    result = std::to_chars(text, end, value, std::chars_format::fixed, 1);
  } else {
    // Sixteen significant digits read best; seventeen where sixteen would not read back.
    result = std::to_chars(text, end, value, std::chars_format::general, 16);
    double back = 0;
    std::from_chars(text, result.ptr, back);
    if (back != value) result = std::to_chars(text, end, value, std::chars_format::general, 17);
  }
  return result.ptr;
}

void AppendJsonDouble(std::string& out, double value) {
  char text[kJsonDoubleRoom];
  out.append(text, JsonDoubleText(value, text));
}

// ---------------------------------------------------------------- String

String::String(TextView& view, bool escape) : Base(Type::String), escape_(escape) {
  view_ = std::move(view);
  view.Reset();
}

namespace {

// A text this long is moved rather than copied into a document arena.
constexpr size_t kArenaTextLimit = 256;

Ptr ArenaString(NodeArena* arena, std::string_view text, bool escape) {
  TextView placed;
  // The text lives in the arena, and so does the value: the view needs no owner of its own.
  char* copy = arena->TakeBytes(text.size());
  memcpy(copy, text.data(), text.size());
  placed.data = copy;
  placed.length = text.size();
  return std::allocate_shared<String>(ArenaAllocator<String>(arena), placed, escape);
}

// Places a text in the allocation of its value, right after it: a value of a built tree is then
// one cache miss, not two. The view names the text to copy; it is pointed at the copy.
template <typename T>
struct TrailingTextAllocator {
  using value_type = T;
  explicit TrailingTextAllocator(TextView* view) : textSize(view->length), text(view) {}
  template <typename U>
  TrailingTextAllocator(const TrailingTextAllocator<U>& other)  // NOLINT: rebinding
      : textSize(other.textSize), text(other.text) {}
  T* allocate(size_t count) {
    auto* memory = static_cast<char*>(::operator new(count * sizeof(T) + textSize));
    char* copy = memory + count * sizeof(T);
    memcpy(copy, text->data, textSize);
    text->data = copy;
    return reinterpret_cast<T*>(memory);
  }
  void deallocate(T* at, size_t) noexcept { ::operator delete(at); }
  template <typename U>
  bool operator==(const TrailingTextAllocator<U>& other) const {
    return textSize == other.textSize;
  }
  size_t textSize;
  // Used only while the value is made.
  TextView* text;
};

Ptr HeapString(std::string_view text, bool escape) {
  // A short text lies in the value already.
  if (text.size() < 16 || text.size() > kArenaTextLimit)
    return std::make_shared<String>(std::string(text), escape);
  TextView placed;
  placed.data = text.data();
  placed.length = text.size();
  return std::allocate_shared<String>(TrailingTextAllocator<String>(&placed), placed, escape);
}

}  // namespace

Ptr MakeStringValue(std::string_view text, bool escape) {
  NodeArena* arena = DocumentArena::Current();
  if (arena == nullptr) return HeapString(text, escape);
  if (text.empty()) return std::allocate_shared<String>(ArenaAllocator<String>(arena), std::string(), escape);
  return ArenaString(arena, text, escape);
}

Ptr MakeStringValue(std::string&& text, bool escape) {
  NodeArena* arena = DocumentArena::Current();
  if (arena == nullptr) {
    if (text.size() > kArenaTextLimit) return std::make_shared<String>(std::move(text), escape);
    return HeapString(text, escape);
  }
  if (text.empty() || text.size() > kArenaTextLimit)
    return std::allocate_shared<String>(ArenaAllocator<String>(arena), std::move(text), escape);
  return ArenaString(arena, text, escape);
}

Ptr String::Create(const std::string& text) { return std::make_shared<String>(text, false); }

Ptr String::CreateFromView(TextView& view, bool escape) {
  return std::make_shared<String>(view, escape);
}

Ptr String::FromBytes(const Buffer& bytes) {
  std::string text;
  StatusCode status = StringLib::Base64Encode(bytes.GetData(), bytes.GetSize(), text);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    NV_LOG(LogError, "Failed to convert data to base64");
    text.clear();
  }
  return std::make_shared<String>(std::move(text), false);
}

std::string& String::GetText() {
  if (view_.data != nullptr) {
    text_.assign(view_.data, view_.length);
    view_.Reset();
  }
  return text_;
}

Ptr String::Clone() const { return std::make_shared<String>(std::string(View()), escape_); }

StatusCode String::Clear() {
  text_.clear();
  view_.Reset();
  escape_ = true;
  return StatusCode::Success;
}

int String::Compare(const Base& other) const {
  switch (other.GetType()) {
    case Type::String: {
      std::string_view mine = View();
      std::string_view theirs = static_cast<const String&>(other).View();
      size_t common = std::min(mine.size(), theirs.size());
      int byBytes = common == 0 ? 0 : std::memcmp(mine.data(), theirs.data(), common);
      if (byBytes != 0) return byBytes;
      int64_t difference =
          static_cast<int64_t>(mine.size()) - static_cast<int64_t>(theirs.size());
      if (difference > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
      if (difference < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
      return static_cast<int>(difference);
    }
    case Type::Bool:
    case Type::U64:
    case Type::S64:
    case Type::Double:
      return other.Compare(*this);
    default:
      return -1;
  }
}

StatusCode String::AppendJson(std::string& out) const {
  std::string_view text = View();
  StringLib::AppendJsonEscaped(out, text.data(), text.size(), escape_);
  return StatusCode::Success;
}

StatusCode String::GetBool(bool& out) const {
  std::string_view text = View();
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return Invalid();
  }
  return StatusCode::Success;
}

StatusCode String::GetDouble(double& out) const {
  std::string_view text = View();
  double value = 0;
  if (string_to_double(text.data(), text.size(), &value) != StatusCode::Success)
    return Invalid();
  out = value;
  return StatusCode::Success;
}

// Decimal integers without sign or leading zeros, "0x" hexadecimal, or a decimal text whose
// value is integral; text after the number makes the whole reading fail.
StatusCode String::GetU64(uint64_t& out) const {
  std::string_view text = View();
  uint64_t value = 0;
  if (string_to_u64(text.data(), text.size(), &value) == StatusCode::Success ||
      HexText(text, value)) {
    out = value;
    return StatusCode::Success;
  }
  double number = 0;
  if (string_to_double(text.data(), text.size(), &number) != StatusCode::Success ||
      !DoubleToU64(number, value))
    return Invalid();
  out = value;
  return StatusCode::Success;
}

StatusCode String::GetS64(int64_t& out) const {
  std::string_view text = View();
  int64_t value = 0;
  uint64_t hex = 0;
  if (string_to_s64(text.data(), text.size(), &value) == StatusCode::Success) {
    out = value;
    return StatusCode::Success;
  }
  if (HexText(text, hex)) {
    if (hex > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Invalid();
    out = static_cast<int64_t>(hex);
    return StatusCode::Success;
  }
  double number = 0;
  if (string_to_double(text.data(), text.size(), &number) != StatusCode::Success ||
      !DoubleToS64(number, value))
    return Invalid();
  out = value;
  return StatusCode::Success;
}

StatusCode String::GetString(std::string& out) const {
  out.assign(View());
  return StatusCode::Success;
}

StatusCode String::GetBytes(Buffer& out) const {
  std::string_view text = View();
  std::vector<uint8_t> bytes;
  if (StringLib::Base64Decode(text, bytes) != StatusCode::Success)
    return Invalid();
  out.Assign(bytes.data(), bytes.size());
  return StatusCode::Success;
}

// ---------------------------------------------------------------- Vector

Ptr Vector::Clone() const {
  auto copy = std::make_shared<Vector>();
  copy->elements_.reserve(elements_.size());
  for (const Ptr& element : elements_) copy->elements_.push_back(element->Clone());
  return copy;
}

void Vector::ReserveFirst() {
  if (NodeArena* arena = DocumentArena::Current()) {
    TableAllocator<Ptr> placing;
    placing.Place(arena);
    Storage placed(placing);
    placed.reserve(4);
    elements_ = std::move(placed);
    return;
  }
  elements_.reserve(4);
}

StatusCode Vector::Clear() {
  elements_.clear();
  return StatusCode::Success;
}

int Vector::Compare(const Base& other) const {
  if (other.GetType() != Type::Vector) {
    NV_TRACE_SET(StatusCode::InvalidType);
    return other.GetType() < Type::Vector ? 1 : -1;
  }
  const auto& theirs = static_cast<const Vector&>(other).elements_;
  if (elements_.size() != theirs.size()) return elements_.size() < theirs.size() ? -1 : 1;
  for (size_t i = 0; i < elements_.size(); ++i) {
    int result = elements_[i]->Compare(*theirs[i]);
    if (result != 0) return result;
  }
  return 0;
}

uint64_t Vector::ByteSize() const {
  uint64_t size = 0;
  for (const Ptr& element : elements_) size += element->ByteSize();
  return size;
}

StatusCode Vector::GetAt(size_t index, Ptr& out) const {
  if (index >= elements_.size()) {
    NV_TRACE_RETURN(StatusCode::OutOfRange);
    return StatusCode::OutOfRange;
  }
  out = elements_[index];
  return StatusCode::Success;
}

StatusCode Vector::GetStringAt(size_t index, std::string& out) const {
  if (index >= elements_.size()) {
    NV_TRACE_RETURN(StatusCode::OutOfRange);
    return StatusCode::OutOfRange;
  }
  StatusCode status = elements_[index]->GetString(out);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

void Vector::PushString(std::string text, bool escape) {
  Push(MakeStringValue(std::move(text), escape));
}


}  // namespace Value
