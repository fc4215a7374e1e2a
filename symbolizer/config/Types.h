#pragma once

// Descriptions of the caller's types, written once per record, on which merging, unpacking,
// validation and conversion work. Include this only where records are described or unpacked.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "Config.h"

namespace kelvara {

enum class TypeKind : uint8_t {
  Bool, Int, Uint, Float, String, List, Array, Map, Record, Pointer, Any, Duration, Regexp, Config, Other
};

// A compiled regular expression (RE2 syntax) with its source text.
class Regexp {
 public:
  static Err Compile(const std::string& pattern, Regexp& out);
  const std::string& String() const { return source_; }
  bool MatchString(const std::string& text) const;

 private:
  std::string source_;
  std::shared_ptr<const void> re_;
};

// A type of its own over a primitive: it receives values as that primitive does.
template <class Tag, class Base>
struct Distinct {
  Base value{};
};

struct FieldInfo {
  std::string name;
  std::string tag;  // the literal tag text, e.g. config:"port.number,inline" validate:"min=3"
  const TypeInfo* type = nullptr;
  void* (*access)(const FieldInfo&, void* record) = nullptr;
  std::shared_ptr<const void> member;  // the member pointer that access reads

  bool isPublic() const;
  // The text stored under key in the tag ("" when the key is absent).
  std::string lookup(const std::string& key) const;
};

struct TypeInfo {
  TypeKind kind = TypeKind::Other;
  int bits = 0;           // Int, Uint, Float
  bool distinct = false;  // declared over a primitive
  std::string name;
  const TypeInfo* elem = nullptr;  // List, Array, Map value, Pointer
  const TypeInfo* key = nullptr;   // Map
  size_t length = 0;               // Array

  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*assign)(void* dst, const void* src) = nullptr;
  void (*move)(void* dst, void* src) = nullptr;

  size_t (*size)(const void*) = nullptr;  // List, Array, Map
  void (*resize)(void*, size_t) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void* (*find)(void*, const std::string&) = nullptr;            // Map with text keys
  void (*insert)(void*, const std::string&, void* moved) = nullptr;
  void (*each)(void*, void (*fn)(void* ctx, const std::string&, void*), void* ctx) = nullptr;
  void* (*deref)(void*) = nullptr;  // Pointer: the pointee or null
  void (*attach)(void* ptr, void* moved) = nullptr;

  std::vector<FieldInfo> fields;  // Record

  void (*initDefaults)(void*) = nullptr;
  Err (*validate)(void*) = nullptr;
  Err (*unpackAny)(void*, const Any&) = nullptr;
  Err (*unpackBool)(void*, bool) = nullptr;
  Err (*unpackInt)(void*, int64_t) = nullptr;
  Err (*unpackUint)(void*, uint64_t) = nullptr;
  Err (*unpackFloat)(void*, double) = nullptr;
  Err (*unpackString)(void*, const std::string&) = nullptr;
  Err (*unpackConfig)(void*, const ConfigPtr&) = nullptr;

  bool isUnpacker() const {
    return unpackAny || unpackBool || unpackInt || unpackUint || unpackFloat || unpackString || unpackConfig;
  }
};

template <class T>
const TypeInfo& typeinfo_of();

template <class R>
class RecordBuilder {
 public:
  explicit RecordBuilder(TypeInfo& t) : t_(t) {}

  // The type's name in messages.
  RecordBuilder& named(const char* name) {
    t_.name = name;
    return *this;
  }

  template <class M>
  RecordBuilder& field(const char* name, M R::*member, const char* tag = "") {
    FieldInfo f;
    f.name = name;
    f.tag = tag;
    f.type = &typeinfo_of<M>();
    f.member = std::make_shared<M R::*>(member);
    f.access = [](const FieldInfo& fi, void* rec) -> void* {
      auto m = *static_cast<M R::* const*>(fi.member.get());
      return &(static_cast<R*>(rec)->*m);
    };
    t_.fields.push_back(std::move(f));
    return *this;
  }

 private:
  TypeInfo& t_;
};

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class E, size_t N>
struct is_array<std::array<E, N>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class E>
struct is_shared<std::shared_ptr<E>> : std::true_type {};
template <class T>
struct is_distinct : std::false_type {};
template <class Tag, class B>
struct is_distinct<Distinct<Tag, B>> : std::true_type {};

template <class T, class A>
concept UnpackTakes = requires { static_cast<Err (T::*)(A)>(&T::Unpack); };

template <class T>
concept Described = requires(RecordBuilder<T>& b) { kelvara_describe(b); };

template <class T>
void FillCommon(TypeInfo& t) {
  t.create = []() -> void* { return new T(); };
  t.destroy = [](void* p) { delete static_cast<T*>(p); };
  t.assign = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
  t.move = [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); };
  if constexpr (std::is_class_v<T>) {
    if constexpr (requires(T& v) { v.InitDefaults(); })
      t.initDefaults = [](void* p) { static_cast<T*>(p)->InitDefaults(); };
    if constexpr (requires(T& v) { { v.Validate() } -> std::convertible_to<Err>; })
      t.validate = [](void* p) -> Err { return static_cast<T*>(p)->Validate(); };
    if constexpr (UnpackTakes<T, const Any&>)
      t.unpackAny = [](void* p, const Any& a) -> Err { return static_cast<T*>(p)->Unpack(a); };
    if constexpr (UnpackTakes<T, bool>)
      t.unpackBool = [](void* p, bool a) -> Err { return static_cast<T*>(p)->Unpack(a); };
    if constexpr (UnpackTakes<T, int64_t>)
      t.unpackInt = [](void* p, int64_t a) -> Err { return static_cast<T*>(p)->Unpack(a); };
    if constexpr (UnpackTakes<T, uint64_t>)
      t.unpackUint = [](void* p, uint64_t a) -> Err { return static_cast<T*>(p)->Unpack(a); };
    if constexpr (UnpackTakes<T, double>)
      t.unpackFloat = [](void* p, double a) -> Err { return static_cast<T*>(p)->Unpack(a); };
    if constexpr (UnpackTakes<T, const std::string&>)
      t.unpackString = [](void* p, const std::string& a) -> Err { return static_cast<T*>(p)->Unpack(a); };
    if constexpr (UnpackTakes<T, const ConfigPtr&>)
      t.unpackConfig = [](void* p, const ConfigPtr& a) -> Err { return static_cast<T*>(p)->Unpack(a); };
  }
}

// Kinds and names of the scalar types the library knows by itself.
TypeInfo Scalar(TypeKind kind, int bits, const char* name);

template <class T>
TypeInfo Build() {
  TypeInfo t;
  if constexpr (std::is_same_v<T, bool>) {
    t = Scalar(TypeKind::Bool, 0, "bool");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    t = Scalar(TypeKind::Int, int(sizeof(T) * 8), "int");
  } else if constexpr (std::is_integral_v<T>) {
    t = Scalar(TypeKind::Uint, int(sizeof(T) * 8), "uint");
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    t = Scalar(TypeKind::Float, int(sizeof(T) * 8), "float");
  } else if constexpr (std::is_same_v<T, std::string>) {
    t = Scalar(TypeKind::String, 0, "string");
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    t = Scalar(TypeKind::Duration, 0, "time.Duration");
  } else if constexpr (std::is_same_v<T, Regexp>) {
    t = Scalar(TypeKind::Regexp, 0, "regexp.Regexp");
  } else if constexpr (std::is_same_v<T, Any>) {
    t = Scalar(TypeKind::Any, 0, "interface {}");
  } else if constexpr (std::is_same_v<T, ConfigPtr>) {
    t = Scalar(TypeKind::Config, 0, "*kelvara.Config");
  } else if constexpr (is_distinct<T>::value) {
    using B = decltype(T::value);
    static_assert(sizeof(T) == sizeof(B));
    t = Build<B>();
    t.distinct = true;
    t.name = "distinct " + t.name;
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    t.kind = TypeKind::List;
    t.elem = &typeinfo_of<E>();
    t.name = "[]" + t.elem->name;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
    t.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (is_array<T>::value) {
    using E = typename T::value_type;
    t.kind = TypeKind::Array;
    t.elem = &typeinfo_of<E>();
    t.length = std::tuple_size<T>::value;
    t.name = "[" + std::to_string(t.length) + "]" + t.elem->name;
    t.size = [](const void*) { return std::tuple_size<T>::value; };
    t.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (is_map<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    t.kind = TypeKind::Map;
    t.key = &typeinfo_of<K>();
    t.elem = &typeinfo_of<V>();
    t.name = "map[" + t.key->name + "]" + t.elem->name;
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    if constexpr (std::is_same_v<K, std::string>) {
      t.find = [](void* p, const std::string& k) -> void* {
        auto& m = *static_cast<T*>(p);
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
      };
      t.insert = [](void* p, const std::string& k, void* v) {
        (*static_cast<T*>(p))[k] = std::move(*static_cast<V*>(v));
      };
      t.each = [](void* p, void (*fn)(void*, const std::string&, void*), void* ctx) {
        for (auto& [k, v] : *static_cast<T*>(p)) fn(ctx, k, &v);
      };
    }
  } else if constexpr (is_shared<T>::value) {
    using E = typename T::element_type;
    t.kind = TypeKind::Pointer;
    t.elem = &typeinfo_of<E>();
    t.name = "*" + t.elem->name;
    t.deref = [](void* p) -> void* { return static_cast<T*>(p)->get(); };
    t.attach = [](void* p, void* v) { *static_cast<T*>(p) = std::make_shared<E>(std::move(*static_cast<E*>(v))); };
  } else if constexpr (Described<T>) {
    t.kind = TypeKind::Record;
    RecordBuilder<T> b(t);
    kelvara_describe(b);
  } else if constexpr (std::is_class_v<T> &&
                       (UnpackTakes<T, const Any&> || UnpackTakes<T, bool> || UnpackTakes<T, int64_t> ||
                        UnpackTakes<T, uint64_t> || UnpackTakes<T, double> || UnpackTakes<T, const std::string&> ||
                        UnpackTakes<T, const ConfigPtr&>)) {
    t.kind = TypeKind::Other;  // known by its unpacking hook alone
    t.name = typeid(T).name();
  } else {
    static_assert(sizeof(T) == 0, "type without a description");
  }
  FillCommon<T>(t);
  return t;
}

}  // namespace detail

template <class T>
const TypeInfo& typeinfo_of() {
  static const TypeInfo info = [] {
    TypeInfo t = detail::Build<T>();
    if (t.kind == TypeKind::Record && t.name.empty()) t.name = typeid(T).name();
    return t;
  }();
  return info;
}

template <class T>
TypedRef Typed(T& value) {
  return TypedRef{&typeinfo_of<T>(), &value};
}

// Unpacks the tree into *to; a null cfg or to is refused.
Err UnpackInto(const ConfigPtr& cfg, TypedRef to, const OptionList& opts);
template <class T>
Err Unpack(const ConfigPtr& cfg, T* to, const OptionList& opts = {}) {
  return UnpackInto(cfg, to ? Typed(*to) : TypedRef{&typeinfo_of<T>(), nullptr}, opts);
}

// A new configuration from a typed source (Merge into an empty one).
Err NewFromTyped(TypedRef src, const OptionList& opts, ConfigPtr& out);
Err NewFrom(const Any& src, const OptionList& opts, ConfigPtr& out);
template <class T>
Err NewFrom(const T& src, const OptionList& opts, ConfigPtr& out) {
  return NewFromTyped(TypedRef{&typeinfo_of<T>(), const_cast<T*>(&src)}, opts, out);
}

}  // namespace kelvara
