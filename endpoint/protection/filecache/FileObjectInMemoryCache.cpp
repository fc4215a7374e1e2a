#include "FileObjectInMemoryCache.h"

#include <sys/stat.h>

#include "FileObjectCache.h"
#include "TraceStatus.h"

namespace {

std::shared_ptr<FileObject> MakeCachedFileObject(const std::string& path, int descriptor) {
  return std::make_shared<CachedFileObject>(path, descriptor);
}

}  // namespace

FileObjectInMemoryCache::FileObjectInMemoryCache() : factory_(&MakeCachedFileObject) {}

FileObjectInMemoryCache::FileObjectInMemoryCache(uint64_t capacity)
    : FileObjectInMemoryCache() {
  Reset(capacity);
}

FileObjectInMemoryCache& FileObjectInMemoryCache::Global() {
  static auto* cache = new FileObjectInMemoryCache();
  return *cache;
}

std::shared_ptr<FileObjectInMemoryCache::Table> FileObjectInMemoryCache::CurrentTable(
    Factory* factory) {
  ScopedLock locked(swap_);
  if (factory != nullptr) *factory = factory_;
  return table_;
}

void FileObjectInMemoryCache::Reset(uint64_t capacity) {
  if (capacity == 0) capacity = 1;
  std::shared_ptr<Table> previous;
  ScopedLock locked(swap_);
  if (table_ != nullptr && table_->Capacity() == capacity) return;
  previous = std::move(table_);
  table_ = std::make_shared<Table>(capacity, "FileObjectCache");
}

void FileObjectInMemoryCache::SetFactory(Factory factory) {
  ScopedLock locked(swap_);
  factory_ = std::move(factory);
}

StatusCode FileObjectInMemoryCache::Get(const std::string& path, std::shared_ptr<FileObject>& out,
                                        bool skipCheck, int descriptor) {
  if (!skipCheck) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno != EOVERFLOW) {
      NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
    }
  }
  Factory factory;
  const std::shared_ptr<Table> table = CurrentTable(&factory);
  if (table == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (table->Get(path, out) && out != nullptr) return StatusCode::Success;
  std::shared_ptr<FileObject> made = factory(path, descriptor);
  std::shared_ptr<FileObject> present;
  out = table->PutIfAbsent(path, made, present) ? std::move(made) : std::move(present);
  return StatusCode::Success;
}

std::shared_ptr<FileObject> FileObjectInMemoryCache::GetOrPlain(const std::string& path,
                                                                int descriptor, bool skipCheck) {
  std::shared_ptr<FileObject> object;
  const StatusCode status = Get(path, object, skipCheck, descriptor);
  if (status == StatusCode::Success && object != nullptr) return object;
  if (status == StatusCode::InvalidFile) return nullptr;
  return std::make_shared<FileObject>(path, descriptor);
}

uint64_t FileObjectInMemoryCache::Capacity() {
  const std::shared_ptr<Table> table = CurrentTable(nullptr);
  return table != nullptr ? table->Capacity() : 0;
}
uint64_t FileObjectInMemoryCache::Size() {
  const std::shared_ptr<Table> table = CurrentTable(nullptr);
  return table != nullptr ? table->Size() : 0;
}
int64_t FileObjectInMemoryCache::Hits() {
  const std::shared_ptr<Table> table = CurrentTable(nullptr);
  return table != nullptr ? table->Hits() : 0;
}
int64_t FileObjectInMemoryCache::Misses() {
  const std::shared_ptr<Table> table = CurrentTable(nullptr);
  return table != nullptr ? table->Misses() : 0;
}
