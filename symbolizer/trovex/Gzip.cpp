#include "Gzip.h"

#include <zlib.h>

#include <mutex>
#include <vector>

namespace trovex::norvanetransport {

namespace {

Error SetupError(int level, int code) {
  return Error::New("failed setting up up compress request body (level " + std::to_string(level) +
                    "): " + (code == Z_STREAM_ERROR ? "gzip: invalid compression level: " + std::to_string(level)
                                                    : std::string(zError(code))));
}

// Deflates all of in into out (cleared) as one gzip stream.
Error Deflate(z_stream& stream, const std::string& in, std::string& out) {
  out.resize(deflateBound(&stream, in.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  size_t produced = 0;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    int code = deflate(&stream, Z_FINISH);
    produced = out.size() - stream.avail_out;
    if (code == Z_STREAM_END) break;
    if (code != Z_OK && code != Z_BUF_ERROR) {
      return Error::New(std::string("failed to compress request body (during close): ") + zError(code));
    }
    out.resize(out.size() * 2);
  }
  out.resize(produced);
  return {};
}

Result<std::string> ReadBody(Body& body) {
  auto data = ReadAll(body);
  if (!data.ok()) return Error::Wrap(data.error(), "failed to compress request body");
  return data;
}

class SimpleGzipCompressor : public GzipCompressor {
 public:
  explicit SimpleGzipCompressor(int level) : level_(level) {}

  Result<std::shared_ptr<std::string>> compress(Body& body) override {
    z_stream stream{};
    int code = deflateInit2(&stream, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return SetupError(level_, code);
    auto in = ReadBody(body);
    if (!in.ok()) {
      deflateEnd(&stream);
      return in.error();
    }
    auto out = std::make_shared<std::string>();
    Error err = Deflate(stream, in.value(), *out);
    deflateEnd(&stream);
    if (err) return err;
    return out;
  }

  void collectBuffer(std::shared_ptr<std::string>) override {}

 private:
  int level_;
};

class PooledGzipCompressor : public GzipCompressor {
 public:
  explicit PooledGzipCompressor(int level) : level_(level) {}
  ~PooledGzipCompressor() override {
    for (auto& writer : writers_) {
      if (writer->code == Z_OK) deflateEnd(&writer->stream);
    }
  }

  Result<std::shared_ptr<std::string>> compress(Body& body) override {
    auto writer = TakeWriter();
    struct Return {
      PooledGzipCompressor* self;
      std::unique_ptr<Writer>& writer;
      ~Return() { self->PutWriter(std::move(writer)); }
    } giveBack{this, writer};
    if (writer->code != Z_OK) return SetupError(level_, writer->code);
    deflateReset(&writer->stream);
    auto in = ReadBody(body);
    if (!in.ok()) return in.error();
    auto out = TakeBuffer();
    if (Error err = Deflate(writer->stream, in.value(), *out)) return err;
    return out;
  }

  void collectBuffer(std::shared_ptr<std::string> buffer) override {
    std::lock_guard lock(mutex_);
    if (buffers_.size() < kMaxPooledBuffers) buffers_.push_back(std::move(buffer));
  }

 private:
  struct Writer {
    z_stream stream{};
    int code = Z_OK;
  };

  std::unique_ptr<Writer> TakeWriter() {
    {
      std::lock_guard lock(mutex_);
      if (!writers_.empty()) {
        auto writer = std::move(writers_.back());
        writers_.pop_back();
        return writer;
      }
    }
    auto writer = std::make_unique<Writer>();
    writer->code = deflateInit2(&writer->stream, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    return writer;
  }

  void PutWriter(std::unique_ptr<Writer> writer) {
    std::lock_guard lock(mutex_);
    writers_.push_back(std::move(writer));
  }

  // A buffer whose bytes a caller still reads is never handed out again.
  std::shared_ptr<std::string> TakeBuffer() {
    std::lock_guard lock(mutex_);
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      if (it->use_count() == 1) {
        auto buffer = std::move(*it);
        buffers_.erase(it);
        buffer->clear();
        return buffer;
      }
    }
    return std::make_shared<std::string>();
  }

  static constexpr size_t kMaxPooledBuffers = 32;
  int level_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Writer>> writers_;
  std::vector<std::shared_ptr<std::string>> buffers_;
};

}  // namespace

std::unique_ptr<GzipCompressor> NewSimpleGzipCompressor(int level) {
  return std::make_unique<SimpleGzipCompressor>(level);
}

std::unique_ptr<GzipCompressor> NewPooledGzipCompressor(int level) {
  return std::make_unique<PooledGzipCompressor>(level);
}

}  // namespace trovex::norvanetransport
