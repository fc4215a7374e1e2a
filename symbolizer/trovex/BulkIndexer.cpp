#include "BulkIndexer.h"

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Trovex.h"

namespace trovex::tvqutil {

namespace {

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A queue of bounded size whose waits can be given up when a context ends.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // False when the context ended first (or the queue is closed).
  bool Push(T value, const ContextPtr& ctx) {
    std::unique_lock lock(mutex_);
    while (items_.size() >= capacity_ && !closed_) {
      if (ctx && ctx->Done()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(ctx ? 5 : 1000));
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    changed_.notify_all();
    return true;
  }

  enum class Pop { Value, Timeout, Closed };
  Pop PopUntil(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return Pop::Value;
      }
      if (closed_) return Pop::Closed;
      if (deadline) {
        if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout && items_.empty() && !closed_) {
          return Pop::Timeout;
        }
      } else {
        changed_.wait(lock);
      }
    }
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

struct Buffer {
  std::string bytes;
  int count = 0;
  size_t raw = 0;  // bytes before compression
};

// Documents that compress to almost nothing would otherwise fill a buffer with so many items that
// the request the server unpacks and the reply listing them all grow without bound.
constexpr size_t kMaxRawPerCompressed = 4;

class GzipWriter {
 public:
  GzipWriter() = default;
  ~GzipWriter() { End(); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error Reset(std::string* out) {
    End();
    out_ = out;
    stream_ = z_stream{};
    if (deflateInit2(&stream_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error::New("gzip: cannot start the stream");
    }
    open_ = true;
    return {};
  }
  Error Write(const std::string& data) { return Run(data.data(), data.size(), Z_NO_FLUSH); }
  Error Finish() {
    Error err = Run(nullptr, 0, Z_FINISH);
    End();
    return err;
  }

 private:
  Error Run(const char* data, size_t size, int flush) {
    if (!open_) return Error::New("gzip: stream closed");
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    char chunk[16384];
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk);
      stream_.avail_out = sizeof chunk;
      int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) return Error::New("gzip: stream error");
      out_->append(chunk, sizeof chunk - stream_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
    return {};
  }
  void End() {
    if (open_) deflateEnd(&stream_);
    open_ = false;
  }

  z_stream stream_{};
  std::string* out_ = nullptr;
  bool open_ = false;
};

class Indexer final : public BulkIndexer {
 public:
  explicit Indexer(BulkIndexerConfig config)
      : config_(std::move(config)),
        name_(config_.ID.empty() ? "BI" : "BI " + config_.ID),
        free_(static_cast<size_t>(config_.FlushNumBuffers)),
        flushQueue_(static_cast<size_t>(config_.FlushNumBuffers)),
        items_(1024) {}

  void Start() {
    for (int i = 0; i < config_.FlushNumBuffers; ++i) {
      auto buffer = std::make_unique<Buffer>();
      buffer->bytes.reserve(config_.FlushBytes);
      free_.Push(std::move(buffer), nullptr);
    }
    free_.PopUntil(current_, std::nullopt);
    (void)gzip_.Reset(&current_->bytes);
    itemWorker_ = std::thread([this] { ItemWorker(); });
    for (int i = 0; i < config_.FlushConcurrency; ++i) flushWorkers_.emplace_back([this] { FlushWorker(); });
  }

  ~Indexer() override {
    items_.Close();
    if (itemWorker_.joinable()) itemWorker_.join();
    for (auto& worker : flushWorkers_) {
      if (worker.joinable()) worker.join();
    }
  }

  Error Add(const ContextPtr& ctx, const BulkIndexerItem& item) override {
    auto line = marshallItem(item);
    if (!line.ok()) return Error::New(name_ + ": " + line.error().Message());
    if (!items_.Push(std::move(line.value()), ctx)) {
      cancelled_.fetch_add(1);
      Error err = ctx ? ctx->Err() : Error();
      return err ? err : Error::New(name_ + ": closed");
    }
    added_.fetch_add(1);
    return {};
  }

  Error Close(const ContextPtr& ctx) override {
    items_.Close();
    std::unique_lock lock(doneMutex_);
    while (!flushersDone_) {
      if (ctx && ctx->Done()) return Error::Wrap(ctx->Err(), name_);
      doneChanged_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return {};
  }

  std::string ID() const override { return name_; }

  BulkIndexerStats Stats() const override {
    BulkIndexerStats s;
    s.NumAdded = added_;
    s.NumFlushed = flushed_;
    s.NumFailed = failed_;
    s.NumIndexed = indexed_;
    s.NumCreated = created_;
    s.NumUpdated = updated_;
    s.NumDeleted = deleted_;
    s.NumRequests = requests_;
    s.NumCancelled = cancelled_;
    s.NumTook = numTook_;
    s.SumTook = sumTook_;
    s.NumTookItems = numTookItems_;
    s.NumRTDuration = numRT_;
    s.SumRTDuration = sumRT_;
    s.NumRTItems = numRTItems_;
    return s;
  }

 private:
  void ItemWorker() {
    auto deadline = std::chrono::steady_clock::now() + config_.FlushInterval;
    for (;;) {
      std::string line;
      auto got = items_.PopUntil(line, deadline);
      if (got == Queue<std::string>::Pop::Closed) break;
      if (got == Queue<std::string>::Pop::Timeout) {
        Enqueue(deadline);
        deadline = std::chrono::steady_clock::now() + config_.FlushInterval;
        continue;
      }
      if (Error err = gzip_.Write(line)) {
        Log(name_ + ": failed to compress item: " + err.Message());
        continue;
      }
      current_->count++;
      current_->raw += line.size();
      auto threshold = static_cast<size_t>(static_cast<double>(current_->bytes.capacity()) * 0.9);
      if (current_->bytes.size() >= threshold || current_->raw >= kMaxRawPerCompressed * threshold) Enqueue(deadline);
    }
    Enqueue(deadline);
    flushQueue_.Close();
  }

  void Enqueue(std::chrono::steady_clock::time_point& deadline) {
    if (current_->count == 0) return;
    (void)gzip_.Finish();
    flushQueue_.Push(std::move(current_), nullptr);
    free_.PopUntil(current_, std::nullopt);
    current_->bytes.clear();
    current_->count = 0;
    current_->raw = 0;
    (void)gzip_.Reset(&current_->bytes);
    deadline = std::chrono::steady_clock::now() + config_.FlushInterval;
  }

  void FlushWorker() {
    for (;;) {
      std::unique_ptr<Buffer> buffer;
      if (flushQueue_.PopUntil(buffer, std::nullopt) == Queue<std::unique_ptr<Buffer>>::Pop::Closed) break;
      auto start = std::chrono::steady_clock::now();
      Flush(*buffer);
      sumRT_.fetch_add(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
      numRT_.fetch_add(1);
      numRTItems_.fetch_add(static_cast<uint64_t>(buffer->count));
      free_.Push(std::move(buffer), nullptr);
    }
    std::lock_guard lock(doneMutex_);
    if (++flushersEnded_ == config_.FlushConcurrency) {
      flushersDone_ = true;
      doneChanged_.notify_all();
    }
  }

  void Flush(Buffer& buffer) {
    auto count = static_cast<uint64_t>(buffer.count);
    ContextPtr ctx = Context::WithTimeout(Context::Background(), config_.Timeout);
    if (config_.OnFlushStart) ctx = config_.OnFlushStart(ctx);
    struct End {
      Indexer* self;
      ContextPtr ctx;
      ~End() {
        if (self->config_.OnFlushEnd) self->config_.OnFlushEnd(ctx);
        ctx->Cancel();
      }
    } end{this, ctx};
    requests_.fetch_add(1);

    auto& bulk = config_.Client->Bulk;
    // The request is filled field by field: which options apply depends on the configuration.
    tvqapi::BulkRequest request;
    request.ctx = ctx;
    request.Timeout = config_.Timeout;
    request.Index = config_.Index;
    request.Pipeline = config_.Pipeline;
    request.Refresh = config_.Refresh;
    request.Routing = config_.Routing;
    request.Source = config_.Source;
    request.SourceExcludes = config_.SourceExcludes;
    request.SourceIncludes = config_.SourceIncludes;
    request.WaitForActiveShards = config_.WaitForActiveShards;
    request.Pretty = config_.Pretty;
    request.Human = config_.Human;
    request.ErrorTrace = config_.ErrorTrace;
    request.FilterPath = config_.FilterPath;
    if (config_.RequireAlias) request.RequireAlias = true;
    for (const auto& [name, values] : config_.Header) {
      for (const auto& value : values) request.Header.Add(name, value);
    }
    request.Header.Add("x-norvane-client-meta", "h=bp");
    request.Header.Add("Content-Encoding", "gzip");
    request.Body = MakeBody(buffer.bytes);
    request.instrument = tvqapi::engine::InstrumentOf(bulk.transport);
    auto reply = request.Do(ctx, *bulk.transport);
    if (!reply.ok()) {
      failed_.fetch_add(count);
      OnError(ctx, Error::Wrap(reply.error(), name_ + ": failed to send bulk request"));
      return;
    }
    auto& response = reply.value();
    struct CloseBody {
      std::shared_ptr<Body> body;
      ~CloseBody() {
        if (body) body->Close();
      }
    } closer{response.Body};
    if (response.StatusCode > 299) {
      failed_.fetch_add(count);
      OnError(ctx, Error::New(name_ + ": bulk response error: " + response.String()));
      return;
    }
    std::string text;
    if (response.Body) {
      auto all = ReadAll(*response.Body);
      if (all.ok()) text = std::move(all.value());
    }
    BulkIndexerResponse decoded;
    uint64_t items = 0;
    auto report = [&](const BulkIndexerResponseItem& item) {
      ++items;
      Report(ctx, item);
    };
    auto failed = [&](const Error& err) {
      if (err) OnError(ctx, Error::Wrap(err, name_ + ": failed to decode bulk response"));
    };
    if (config_.Decoder) {
      failed(config_.Decoder(text, decoded));
      for (const auto& item : decoded.Items) report(item);
    } else {
      // Items are reported while the reply is read, so a failure comes after those before it.
      failed(ScanBulkResponse(text, decoded, report));
    }
    if (items != 0) {
      numTook_.fetch_add(1);
      sumTook_.fetch_add(static_cast<uint64_t>(decoded.Took));
      numTookItems_.fetch_add(count);
    }
  }

  void Report(const ContextPtr& ctx, const BulkIndexerResponseItem& item) {
    if (!item.Error.Type.empty() || item.Status > 201) {
      failed_.fetch_add(1);
      if (config_.OnFailure) config_.OnFailure(ctx, item);
      return;
    }
    flushed_.fetch_add(1);
    if (item.Action == "index") indexed_.fetch_add(1);
    else if (item.Action == "create") created_.fetch_add(1);
    else if (item.Action == "update") updated_.fetch_add(1);
    else if (item.Action == "delete") deleted_.fetch_add(1);
    if (config_.OnSuccess) config_.OnSuccess(ctx, item);
  }

  void OnError(const ContextPtr& ctx, const Error& err) {
    if (config_.OnError) config_.OnError(ctx, err);
  }
  static void Log(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

  BulkIndexerConfig config_;
  std::string name_;
  Queue<std::unique_ptr<Buffer>> free_;
  Queue<std::unique_ptr<Buffer>> flushQueue_;
  Queue<std::string> items_;
  std::unique_ptr<Buffer> current_;
  GzipWriter gzip_;
  std::thread itemWorker_;
  std::vector<std::thread> flushWorkers_;
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  int flushersEnded_ = 0;
  bool flushersDone_ = false;
  std::atomic<uint64_t> added_{0}, flushed_{0}, failed_{0}, indexed_{0}, created_{0}, updated_{0}, deleted_{0},
      requests_{0}, cancelled_{0}, numTook_{0}, sumTook_{0}, numTookItems_{0}, numRT_{0}, sumRT_{0}, numRTItems_{0};
};

}  // namespace

std::string BulkIndexerResponseItem::String() const {
  std::string out = "{" + Action + " index=" + Index + " id=" + DocumentID + " status=" + std::to_string(Status) +
                    " result=" + Result;
  if (!Error.Type.empty()) out += " error={" + Error.Type + " " + Error.Reason + "}";
  return out + "}";
}

Result<std::string> marshallItem(const BulkIndexerItem& item) {
  std::string out;
  out.reserve(64 + item.Document.size());
  out += "{\"";
  out += item.Action;
  out += "\":{";
  bool first = true;
  auto member = [&](const char* name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  if (!item.DocumentID.empty()) {
    member("_id");
    AppendQuoted(out, item.DocumentID);
    if (item.Version) {
      member("version");
      out += std::to_string(*item.Version);
    }
    if (!item.VersionType.empty()) {
      member("version_type");
      AppendQuoted(out, item.VersionType);
    }
  }
  if (!item.Routing.empty()) {
    member("routing");
    AppendQuoted(out, item.Routing);
  }
  if (!item.Index.empty()) {
    member("_index");
    AppendQuoted(out, item.Index);
  }
  if (item.RetryOnConflict && item.Action == "update") {
    member("retry_on_conflict");
    out += std::to_string(*item.RetryOnConflict);
  }
  if (item.RequireAlias) {
    member("require_alias");
    out += "true";
  }
  out += "}}\n";
  out += item.Document;
  return out;
}

std::string ShortIndexName(const std::string& index) {
  std::string name = index.starts_with('.') ? index.substr(1) : index;
  for (size_t i = 0; i + 2 < name.size(); ++i) {
    if (name[i] != '-') continue;
    char next = name[i + 1], after = name[i + 2];
    if ((std::isdigit(static_cast<unsigned char>(next)) || next == 'v') && std::isdigit(static_cast<unsigned char>(after))) {
      return name.substr(0, i);
    }
  }
  return name;
}

std::string BulkItemMetricName(const BulkIndexerResponseItem& item) {
  std::string name = ShortIndexName(item.Index) + "." + item.Action;
  if (!item.Error.Type.empty()) name += ".error." + item.Error.Type;
  return name;
}

Result<std::shared_ptr<BulkIndexer>> NewBulkIndexer(BulkIndexerConfig config) {
  if (config.FlushNumBuffers <= 0) config.FlushNumBuffers = 1;
  if (config.FlushBytes == 0) config.FlushBytes = 4000000;
  if (config.FlushInterval.count() <= 0) config.FlushInterval = std::chrono::seconds(30);
  if (config.FlushConcurrency <= 0) config.FlushConcurrency = 2;
  if (config.FlushConcurrency > config.FlushNumBuffers) config.FlushConcurrency = config.FlushNumBuffers;
  if (config.Timeout.count() <= 0) config.Timeout = std::chrono::seconds(30);
  if (!config.Client) {
    auto client = NewClient(Config{});
    if (!client.ok()) {
      std::string id = config.ID.empty() ? "BI" : "BI " + config.ID;
      return Error::New(id + ": failed to create Tvq client: " + client.error().Message());
    }
    config.Client = client.value();
  }
  auto indexer = std::make_shared<Indexer>(std::move(config));
  indexer->Start();
  return std::shared_ptr<BulkIndexer>(indexer);
}

}  // namespace trovex::tvqutil
