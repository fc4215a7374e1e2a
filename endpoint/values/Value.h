#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "StatusCode.h"

class Buffer;
class UnicodeString;
struct msgpack_packer;
struct msgpack_object;

// The variant values in which configuration, policy, state and every document are held.
//
// Ownership rules of this code base: values live behind std::shared_ptr<Value::Base>; a value may
// be held by several containers. A Value::Map is a handle on an entry table. Handles are never
// copied implicitly: a second handle on the same entries is made only by an operation whose name
// says so (Share, GetMap, SetSharedMap, ...). Reading never changes a tree, so one finished tree
// may be read by several threads at once; any write needs the exclusive use of the tree.
namespace Value {

enum class Type : uint32_t {
  Null = 1,
  Bool = 2,
  U64 = 3,
  S64 = 4,
  Double = 5,
  String = 6,
  Vector = 7,
  Map = 8,
};

// "bool", "string", ...: the type as a log line names it.
const char* TypeName(Type type);

class Map;
class Vector;
class JsonDeserializer;

class Base {
 public:
  explicit Base(Type type) : type_(type) {}
  virtual ~Base() = default;
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  Type GetType() const { return type_; }
  bool IsSealed() const { return sealed_; }

  virtual std::shared_ptr<Base> Clone() const = 0;
  virtual StatusCode Clear() = 0;
  virtual int Compare(const Base& other) const = 0;
  virtual StatusCode Pack(msgpack_packer* packer) const = 0;
  virtual StatusCode AppendJson(std::string& out) const = 0;
  virtual uint64_t ByteSize() const = 0;
  virtual StatusCode GetNull() const;
  virtual StatusCode GetBool(bool& out) const;
  virtual StatusCode GetDouble(double& out) const;
  virtual StatusCode GetU64(uint64_t& out) const;
  virtual StatusCode GetS64(int64_t& out) const;
  virtual StatusCode GetString(std::string& out) const;
  virtual StatusCode GetBytes(Buffer& out) const;

 private:
  friend void Seal(Base& value);
  const Type type_;
  bool sealed_ = false;
};

using Ptr = std::shared_ptr<Base>;

// Seals the value and everything below it; done by the one thread that holds it, before
// another document or thread gets it.
void Seal(Base& value);

class Null final : public Base {
 public:
  Null() : Base(Type::Null) {}
  Ptr Clone() const override;
  StatusCode Clear() override { return StatusCode::Success; }
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override { return 1; }
  StatusCode GetNull() const override { return StatusCode::Success; }
};

class Bool final : public Base {
 public:
  explicit Bool(bool value) : Base(Type::Bool), value_(value) {}
  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override { return 1; }
  StatusCode GetBool(bool& out) const override;
  StatusCode GetString(std::string& out) const override;
  bool value() const { return value_; }

 private:
  bool value_;
};

class U64 final : public Base {
 public:
  explicit U64(uint64_t value) : Base(Type::U64), value_(value) {}
  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override { return 8; }
  StatusCode GetDouble(double& out) const override;
  StatusCode GetU64(uint64_t& out) const override;
  StatusCode GetS64(int64_t& out) const override;
  StatusCode GetString(std::string& out) const override;
  uint64_t value() const { return value_; }

 private:
  uint64_t value_;
};

class S64 final : public Base {
 public:
  explicit S64(int64_t value) : Base(Type::S64), value_(value) {}
  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override { return 8; }
  StatusCode GetDouble(double& out) const override;
  StatusCode GetU64(uint64_t& out) const override;
  StatusCode GetS64(int64_t& out) const override;
  StatusCode GetString(std::string& out) const override;
  int64_t value() const { return value_; }

 private:
  int64_t value_;
};

class Double final : public Base {
 public:
  explicit Double(double value) : Base(Type::Double), value_(value) {}
  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override { return 8; }
  StatusCode GetDouble(double& out) const override;
  StatusCode GetU64(uint64_t& out) const override;
  StatusCode GetS64(int64_t& out) const override;
  StatusCode GetString(std::string& out) const override;
  double value() const { return value_; }

 private:
  double value_;
};

// Bytes borrowed from a text that some other object holds; the owner keeps them alive.
struct TextView {
  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  size_t length = 0;

  void Reset() {
    owner.reset();
    data = nullptr;
    length = 0;
  }
};

class String final : public Base {
 public:
  String(std::string text, bool escape)
      : Base(Type::String), text_(std::move(text)), escape_(escape) {}
  String(TextView& view, bool escape);

  static Ptr Create(const std::string& text);
  static Ptr CreateFromView(TextView& view, bool escape);
  // The Base64 text of the bytes.
  static Ptr FromBytes(const Buffer& bytes);

  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override { return View().size(); }
  StatusCode GetBool(bool& out) const override;
  StatusCode GetDouble(double& out) const override;
  StatusCode GetU64(uint64_t& out) const override;
  StatusCode GetS64(int64_t& out) const override;
  StatusCode GetString(std::string& out) const override;
  StatusCode GetBytes(Buffer& out) const override;

  // The content, whether owned or borrowed; never changes the value.
  std::string_view View() const {
    return view_.data != nullptr ? std::string_view(view_.data, view_.length)
                                 : std::string_view(text_);
  }
  // The own text; a borrowed content is copied in first and the borrow released.
  std::string& GetText();
  bool IsView() const { return view_.data != nullptr; }
  bool NeedsEscaping() const { return escape_; }

 private:
  std::string text_;
  TextView view_;
  bool escape_;
};

class NodeArena;
// Room for a table in an arena, counted as a value of it, and its return.
void* TakeTableRoom(NodeArena* arena, size_t size);
void GiveTableRoomBack(NodeArena* arena) noexcept;

// The heap, except for the first room asked for after Place: that is taken from a reader's
// arena, beside the values. Growing later goes to the heap, so that a finished document never
// takes from an arena again. Each room names its arena in front of it, so that the room keeps
// the arena as a value does wherever the table goes.
template <typename T>
class TableAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;

  TableAllocator() = default;
  template <typename U>
  TableAllocator(const TableAllocator<U>&) {}  // NOLINT: rebinding; the arena is not carried

  void Place(NodeArena* arena) { placing_ = arena; }
  T* allocate(size_t count) {
    static_assert(alignof(T) <= kHeader);
    size_t size = kHeader + count * sizeof(T);
    NodeArena* arena = placing_;
    placing_ = nullptr;
    void* room = arena != nullptr ? TakeTableRoom(arena, size) : ::operator new(size);
    *static_cast<NodeArena**>(room) = arena;
    return reinterpret_cast<T*>(static_cast<char*>(room) + kHeader);
  }
  void deallocate(T* at, size_t) noexcept {
    char* room = reinterpret_cast<char*>(at) - kHeader;
    NodeArena* arena = *reinterpret_cast<NodeArena**>(room);
    if (arena != nullptr) {
      GiveTableRoomBack(arena);
    } else {
      ::operator delete(room);
    }
  }
  TableAllocator select_on_container_copy_construction() const { return TableAllocator(); }
  template <typename U>
  bool operator==(const TableAllocator<U>&) const {
    return true;
  }

 private:
  static constexpr size_t kHeader = sizeof(NodeArena*);
  NodeArena* placing_ = nullptr;
};

class Vector final : public Base {
 public:
  Vector() : Base(Type::Vector) {}

  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override;

  using Storage = std::vector<Ptr, TableAllocator<Ptr>>;
  size_t Size() const { return elements_.size(); }
  const Storage& Elements() const { return elements_; }
  Storage& Elements() { return elements_; }
  void Push(Ptr value) {
    if (elements_.capacity() == 0) ReserveFirst();
    elements_.push_back(std::move(value));
  }

  StatusCode GetAt(size_t index, Ptr& out) const;
  StatusCode GetStringAt(size_t index, std::string& out) const;
  StatusCode GetUnicodeStringAt(size_t index, UnicodeString& out) const;
  void PushString(std::string text, bool escape);
  StatusCode PushMap(Map& map);

  static std::shared_ptr<Vector> RedactedCopy(const Vector& source,
                                              const std::function<bool(const std::string&)>& hide,
                                              const std::string& replacement, bool replace);

 private:
  // Room for the first elements, in the document arena when one is open.
  void ReserveFirst();
  Storage elements_;
};

struct MapEntry {
  MapEntry() = default;
  MapEntry(std::string k, Ptr v) : key(std::move(k)), value(std::move(v)) {}
  // The key made where the entry lies, not copied in afterwards.
  MapEntry(std::string_view k, Ptr v) : key(k), value(std::move(v)) {}

  std::string key;
  Ptr value;
};

// The entries of a map in one array, sorted by the byte-wise order of their keys: lookups are
// binary searches, walks are linear, and an entry costs no allocation of its own. Walk it with
// `for (const auto& [key, value] : table)`.
class EntryTable {
 public:
  using Storage = std::vector<MapEntry, TableAllocator<MapEntry>>;
  using const_iterator = Storage::const_iterator;
  using iterator = Storage::iterator;

  EntryTable() = default;
  ~EntryTable();
  EntryTable(EntryTable&&) = default;
  EntryTable& operator=(EntryTable&&) = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const Ptr* Find(std::string_view key) const;
  Ptr* Find(std::string_view key);
  // Inserts or replaces; the key is copied only for a new entry.
  void Set(std::string_view key, Ptr value);
  // Inserts unless the key is there; whether it did.
  bool Add(std::string_view key, Ptr value);
  bool Erase(std::string_view key);
  void Clear();
  // The first room of a table goes to the document arena when one is open.
  void Reserve(size_t count);
  bool IsSealed() const { return sealed_; }

 private:
  friend class JsonDeserializer;
  friend class Map;
  friend Map* WritableMap(Ptr& slot);
  Storage::const_iterator LowerBound(std::string_view key) const;
  // Set, or with replace false Add; whether the value went in.
  bool Put(std::string_view key, Ptr& value, bool replace);
  // Room for the entries of an empty table, in the arena.
  void ReserveIn(NodeArena* arena, size_t count);
  // The same entries in an unsealed table; sealed values stay shared.
  std::shared_ptr<EntryTable> Copy() const;

  Storage entries_;
  bool sealed_ = false;
};

class Map final : public Base {
 public:
  Map() : Base(Type::Map) {}
  // A sealed map is held elsewhere too: moving from it takes a handle and leaves it whole.
  Map(Map&& other) noexcept : Base(Type::Map), table_(other.IsSealed() ? other.table_ : std::move(other.table_)) {}
  Map& operator=(Map&& other) noexcept;
  // Copying would share the entries behind the reader's back; Share says so.
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // A second handle on the same entries.
  Map Share();

  // --- value slots
  Ptr Clone() const override;
  StatusCode Clear() override;
  int Compare(const Base& other) const override;
  StatusCode Pack(msgpack_packer* packer) const override;
  StatusCode AppendJson(std::string& out) const override;
  uint64_t ByteSize() const override;

  // --- whole map
  // The entry table, created when the handle has none; a sealed one is copied first.
  const std::shared_ptr<EntryTable>& Items();
  // Read-only walk; a handle without a table reads as empty.
  const EntryTable& Entries() const { return table_ ? *table_ : EmptyEntries(); }
  bool HasTable() const { return table_ != nullptr; }
  bool SharesWith(const Map& other) const {
    return table_ != nullptr && table_ == other.table_;
  }
  bool IsEmpty() const { return Entries().empty(); }
  size_t Size() const { return Entries().size(); }
  bool Contains(std::string_view key) const { return Entries().Find(key) != nullptr; }
  StatusCode GetKeys(std::vector<std::string>& out) const;
  const Ptr* Find(std::string_view key) const { return Entries().Find(key); }
  StatusCode Set(std::string_view key, Ptr value);
  // Set for a key the map lacks; AlreadyExists, the map unchanged, for one it has.
  StatusCode Add(std::string_view key, Ptr value);
  StatusCode Remove(std::string_view key);
  void Reserve(size_t count) { Items()->Reserve(count); }
  // Seals the entries (see Seal); this handle stays unsealed and copies them before a write.
  void SealEntries();

  // --- typed setters
  StatusCode SetNull(std::string_view key);
  StatusCode SetBool(std::string_view key, bool value);
  StatusCode SetU64(std::string_view key, uint64_t value);
  StatusCode SetU32(std::string_view key, uint32_t value);
  StatusCode SetS64(std::string_view key, int64_t value);
  StatusCode SetS32(std::string_view key, int32_t value);
  StatusCode SetDouble(std::string_view key, double value);
  StatusCode SetBytes(std::string_view key, const Buffer& bytes);
  StatusCode SetBytesPtr(std::string_view key, const void* bytes, size_t length);

  // --- strings (invalid UTF-8 is repaired and the raw bytes kept beside)
  StatusCode SetString(std::string_view key, std::string_view text);
  StatusCode SetStringLogged(std::string_view key, std::string_view text);
  StatusCode SetStringMove(std::string_view key, std::string&& text);
  StatusCode SetStringFromView(std::string_view key, TextView& view);
  StatusCode SetStringValue(std::string_view key, std::string&& text, bool escape);
  StatusCode SetEncodedRaw(std::string_view key, std::string&& repaired, const Buffer& raw,
                           const char* encoding);
  StatusCode AppendEncodedRaw(std::string_view key, std::string&& repaired, const Buffer& raw);
  // A text of any encoding; one that does not convert to UTF-8 keeps its raw bytes beside.
  StatusCode SetEncodedString(std::string_view key, const UnicodeString& text);
  // Zero-terminated 32-bit units, taken as UTF-32 LE.
  StatusCode SetWideString(std::string_view key, const wchar_t* text);
  StatusCode GetUnicodeString(std::string_view key, UnicodeString& out) const;
  StatusCode GetWideString(std::string_view key, std::wstring& out) const;
  StatusCode SetStringVector(std::string_view key, const std::vector<std::string>& texts);
  StatusCode GetStringVector(std::string_view key, std::vector<std::string>& out) const;
  void CollectStringSet(const char* key, std::set<std::string>& out) const;

  // --- typed getters
  StatusCode GetNull(std::string_view key) const;
  StatusCode GetBool(std::string_view key, bool& out) const;
  StatusCode GetU64(std::string_view key, uint64_t& out) const;
  StatusCode GetU32(std::string_view key, uint32_t& out) const;
  StatusCode GetU8(std::string_view key, uint8_t& out) const;
  StatusCode GetS64(std::string_view key, int64_t& out) const;
  StatusCode GetS32(std::string_view key, int32_t& out) const;
  StatusCode GetS16(std::string_view key, int16_t& out) const;
  StatusCode GetDouble(std::string_view key, double& out) const;
  StatusCode GetString(std::string_view key, std::string& out) const;
  StatusCode GetPath(std::string_view key, std::filesystem::path& out) const;
  StatusCode GetBytes(std::string_view key, Buffer& out) const;
  StatusCode GetBytesString(std::string_view key, std::string& out) const;
  using Base::GetBool;
  using Base::GetBytes;
  using Base::GetDouble;
  using Base::GetNull;
  using Base::GetS64;
  using Base::GetString;
  using Base::GetU64;

  // --- lists under a key
  // A sealed list found here is only read; GetOrAddVector gives one to write into.
  StatusCode GetVector(std::string_view key, Vector*& out) const;
  StatusCode GetOrAddVector(std::string_view key, Vector*& out);
  StatusCode AddVector(std::string_view key);
  StatusCode GetVectorSize(std::string_view key, size_t& out) const;
  StatusCode AppendNull(std::string_view key);
  StatusCode AppendBool(std::string_view key, bool value);
  StatusCode AppendU64(std::string_view key, uint64_t value);
  StatusCode AppendS64(std::string_view key, int64_t value);
  StatusCode AppendDouble(std::string_view key, double value);
  StatusCode AppendString(std::string_view key, std::string_view text);
  StatusCode AppendStringMove(std::string_view key, std::string&& text);
  StatusCode AppendStringFromView(std::string_view key, TextView& view);
  StatusCode GetArrayString(std::string_view key, size_t index, std::string& out) const;
  StatusCode GetArrayU64(std::string_view key, size_t index, uint64_t& out) const;
  StatusCode GetArrayS64(std::string_view key, size_t index, int64_t& out) const;
  StatusCode GetArrayBool(std::string_view key, size_t index, bool& out) const;
  StatusCode GetArrayDouble(std::string_view key, size_t index, double& out) const;
  StatusCode GetArrayU32(std::string_view key, size_t index, uint32_t& out) const;
  StatusCode GetArrayS16(std::string_view key, size_t index, int16_t& out) const;
  StatusCode GetArrayU8(std::string_view key, size_t index, uint8_t& out) const;
  StatusCode GetArrayBytes(std::string_view key, size_t index, std::string& out) const;

  // --- sub-documents
  // out becomes a handle on the Map under the key.
  StatusCode GetMap(std::string_view key, Map& out) const;
  StatusCode GetOrAddMap(std::string_view key, Map& out);
  // GetMap and GetMapFromArray for a write through out: a sealed sub-map (and list) is replaced
  // by this map's own copy first. Writes through GetMap's handle on a sealed map stay the
  // handle's.
  StatusCode GetMapToWrite(std::string_view key, Map& out);
  StatusCode GetMapFromArrayToWrite(std::string_view key, size_t index, Map& out);
  // Moves map's entries into a new sub-map; map is left without entries.
  StatusCode SetMap(std::string_view key, Map& map);
  StatusCode MoveMapIn(std::string_view key, Map& map);
  // The new sub-map shares map's entries; map stays a handle on it.
  StatusCode SetSharedMap(std::string_view key, Map& map);
  StatusCode AppendMap(std::string_view key, Map& map);
  StatusCode AppendSharedMap(std::string_view key, Map& map);
  StatusCode GetMapFromArray(std::string_view key, size_t index, Map& out) const;

  // --- dotted paths such as "inputs[0].policy.linux.advanced"
  StatusCode GetAtPath(std::string_view path, std::string& out) const;
  StatusCode GetAtPath(std::string_view path, std::filesystem::path& out) const;
  StatusCode GetAtPath(std::string_view path, bool& out) const;
  StatusCode GetAtPath(std::string_view path, uint64_t& out) const;
  StatusCode GetAtPath(std::string_view path, uint32_t& out) const;
  StatusCode GetAtPath(std::string_view path, uint8_t& out) const;
  StatusCode GetAtPath(std::string_view path, int64_t& out) const;
  StatusCode GetAtPath(std::string_view path, int16_t& out) const;
  StatusCode GetAtPath(std::string_view path, double& out) const;
  StatusCode GetAtPath(std::string_view path, Map& out) const;
  StatusCode GetAtPath(std::string_view path, UnicodeString& out) const;
  // The type of the value at the path, whatever it is.
  StatusCode TypeAtPath(std::string_view path, Type& out) const;
  StatusCode SetAtPath(std::string_view path, bool create, std::string_view value);
  StatusCode SetAtPath(std::string_view path, bool create, const char* value);
  StatusCode SetAtPath(std::string_view path, bool create, bool value);
  StatusCode SetAtPath(std::string_view path, bool create, uint64_t value);
  StatusCode SetAtPath(std::string_view path, bool create, int64_t value);
  StatusCode SetAtPath(std::string_view path, bool create, double value);
  StatusCode RemoveAtPath(std::string_view path);

  // --- copies, merges, redaction
  StatusCode CopyFrom(const Map& other);
  StatusCode Merge(const Map& other);
  // Adds deep copies of the keys of other that this map lacks; present keys stay as they are.
  StatusCode MergeMissing(const Map& other);
  // This map's entries become other's keys with the very values other holds (not copies), so
  // that a finished tree is shared; a value reached through either map must not be changed.
  StatusCode ShareValuesOf(const Map& other);
  static std::shared_ptr<Map> RedactedCopy(const Map& source,
                                           const std::function<bool(const std::string&)>& hide,
                                           const std::string& replacement);

  // --- JSON text
  StatusCode WriteJson(std::string& out) const;
  std::string ToJson() const;
  StatusCode ToJsonBuffer(Buffer& out) const;
  StatusCode ParseJson(const std::string& text, bool view = true);
  StatusCode ParseJsonCString(const char* text, bool view = true);
  StatusCode ParseJsonBytes(const char* text, size_t length, bool view = true);
  StatusCode ParseJsonBuffer(const Buffer& text, bool view = true);

  // --- MessagePack form
  StatusCode UnpackMessage(const std::string& bytes);

 private:
  friend class JsonDeserializer;
  friend Map* WritableMap(Ptr& slot);
  // The table to write into: created when there is none, copied when sealed.
  EntryTable& Table();
  // An empty table to write into, without copying a sealed one to clear it.
  EntryTable& EmptyOwnTable();
  // The table, created when there is none, never copied: for sharing it.
  const std::shared_ptr<EntryTable>& TableToShare();
  static const EntryTable& EmptyEntries();
  std::shared_ptr<EntryTable> table_;
};

// The recursive step of UnpackMessage: stores the members of a decoded map object.
namespace Deserializer {
StatusCode ToMap(const msgpack_object* decoded, Map& target);
}

}  // namespace Value
