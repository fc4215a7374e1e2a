#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CryptoBuffer.h"
#include "CryptoStream.h"
#include "File.h"
#include "KeyInfo.h"
#include "Lz4.h"
#include "RwLock.h"
#include "StatusCode.h"

struct LZ4F_dctx_s;

namespace StoreFormat {
constexpr uint8_t kMagic[4] = {'O', 'D', 'U', 'C'};
constexpr uint32_t kVersion = 512;
constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kRecordHeaderSize = 40;
constexpr uint64_t kIdSize = 24;
constexpr int32_t kKindDocument = -3;
constexpr int32_t kKindFiller = -1;
// What a reader can hold of one record; Append refuses anything longer.
constexpr uint64_t kMaxPayload = CryptoBuffer::kMaxSize - kRecordHeaderSize;
}  // namespace StoreFormat

// Called once per document record of a walk. Setting *stop to 1 ends the walk after this
// record; 2 starts it again from the first record. A non-zero status ends the walk with it.
using RecordCallback = StatusCode (*)(const uint8_t* payload, uint32_t length, const uint8_t* id,
                                      int32_t* stop, void* userData);

// One pass over the records of a store, on its own descriptor and cipher. A reader can be kept:
// the next pass goes on where this one stopped, beginning with the record that stopped it.
class TLogStoreReader {
 public:
  TLogStoreReader();
  virtual ~TLogStoreReader();
  TLogStoreReader(const TLogStoreReader&) = delete;
  TLogStoreReader& operator=(const TLogStoreReader&) = delete;

  virtual StatusCode ReadRecords(int32_t* stop, RecordCallback callback, void* userData);
  virtual std::string GetMessage() const { return message_; }

  uint64_t Delivered() const { return delivered_; }
  // The walk found proof that the file is not a store of this key (header, or first block).
  bool Foreign() const { return foreign_; }

 private:
  friend class TLogStore;

  StatusCode Begin(const std::string& path, const KeyInfo* key, bool strict);
  StatusCode Pump(int32_t* stop, RecordCallback callback, void* userData);
  StatusCode Feed(const uint8_t* data, uint64_t length, uint64_t streamOffset, uint64_t& used,
                  int32_t* stop, RecordCallback callback, void* userData);
  StatusCode FeedPlain(int32_t* stop, RecordCallback callback, void* userData);
  StatusCode Split(int32_t* stop, RecordCallback callback, void* userData);
  StatusCode Deliver(const uint8_t* record, uint32_t length, int32_t* stop,
                     RecordCallback callback, void* userData);
  StatusCode Finish(int32_t* stop, RecordCallback callback, void* userData);
  StatusCode AppendCarry(const uint8_t* data, uint64_t length);

  File file_;
  uint64_t position_ = StoreFormat::kHeaderSize;
  uint64_t endOffset_ = 0;
  LZ4F_dctx_s* decompressor_ = nullptr;
  std::unique_ptr<CryptoStream> decryptor_;
  CryptoBuffer carry_;
  std::vector<uint8_t> tail_;
  // Raw buffers, left unzeroed: only what a read or the decompressor wrote is used.
  std::unique_ptr<uint8_t[]> read_;
  CryptoBuffer plain_;  // decrypted bytes not yet taken by the decompressor
  uint64_t plainTaken_ = 0;
  uint64_t produced_ = 0;  // compressed-stream bytes that came out of the real decryptor
  uint64_t fed_ = 0;       // compressed-stream bytes the decompressor has taken
  uint64_t wanted_ = 7;    // what the decompressor asked for next
  std::unique_ptr<uint8_t[]> out_;
  uint64_t outBegin_ = 0;
  uint64_t outEnd_ = 0;
  uint64_t delivered_ = 0;
  bool strict_ = false;
  // A frame end was decoded: the store was closed, so it ends in padding.
  bool frameEnded_ = false;
  bool finished_ = false;
  bool broken_ = false;
  bool foreign_ = false;
  std::string path_;
  std::string message_;
  uint32_t version_ = 0;
};

// One store file: records compressed as one LZ4 frame stream and encrypted as one AES-256-CBC
// chain, appended to by one writer and walked by any number of readers.
class TLogStore {
 public:
  TLogStore() = default;
  ~TLogStore();
  TLogStore(const TLogStore&) = delete;
  TLogStore& operator=(const TLogStore&) = delete;

  StatusCode Create(const std::string& path);
  StatusCode Open(const std::string& path, const KeyInfo& key, bool readOnly);
  StatusCode Append(const std::string& id, const void* payload, uint64_t length);
  // Everything appended before it can be read back after the process is killed.
  StatusCode Sync();
  // foreign tells whether a failure came with proof that the file is not a store of this key.
  StatusCode ForEachRecord(RecordCallback callback, void* userData, bool* foreign = nullptr);
  // The same over a reader kept in the store: only records not yet handed out, beginning with
  // the one that stopped the previous pass.
  StatusCode ResumeRecords(RecordCallback callback, void* userData);
  void ForgetReader();
  StatusCode Close(bool closeDescriptor);
  StatusCode WriteBuffer(CryptoBuffer& buffer);

  bool ReadOnly() const { return readOnly_; }
  // A write failed: the file was cut back to its last whole write and takes no more records.
  bool Abandoned() const { return abandoned_; }
  const std::string& Path() const { return path_; }
  // Id of the first record, as appended or as found by the first walk.
  std::string FirstId() const;
  void NoteFirstId(const uint8_t* id);
  uint64_t RefreshSize();
  uint64_t CachedSize() const { return size_.load(std::memory_order_relaxed); }

  // Set while the document log shuts down: walks end before their next record.
  static void SetShutdownFlag(const std::atomic<bool>* flag);

 private:
  StatusCode Snapshot(TLogStoreReader& reader);
  StatusCode BuildReader(std::unique_ptr<TLogStoreReader>& reader);
  StatusCode Walk(TLogStoreReader* kept, RecordCallback callback, void* userData, bool* foreign);
  StatusCode Compressed(uint64_t before);
  StatusCode FlushToFile(bool endFrame);
  void Abandon();
  void ClearBuffers();

  bool readOnly_ = true;
  RwLock lock_;
  std::atomic<uint64_t> size_{0};
  File file_;
  std::string path_;
  CryptoBuffer plain_;
  CryptoBuffer cipher_;
  std::unique_ptr<Lz4Writer> compressor_;
  std::unique_ptr<CryptoStream> encryptor_;
  std::unique_ptr<KeyInfo> key_;

  uint64_t written_ = 0;         // file bytes known to be on disk
  uint64_t compressed_ = 0;      // compressed-stream bytes handed to the encryptor
  uint64_t documentEnd_ = 0;     // compressed-stream offset after the last document's block
  bool unflushed_ = false;       // records in the compressor since the last flush
  bool abandoned_ = false;
  bool closedHere_ = false;
  mutable std::mutex firstIdMutex_;
  std::string firstId_;
  std::mutex resumeMutex_;
  std::unique_ptr<TLogStoreReader> resume_;
};
