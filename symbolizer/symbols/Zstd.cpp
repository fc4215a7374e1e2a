#include "Zstd.h"

#include <vector>

#include <zstd.h>

namespace symbols {

struct StreamDecoder::Impl {
  ZSTD_DStream* stream = nullptr;
  std::vector<uint8_t> input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  // 0 after a complete frame; otherwise the input ended inside one.
  size_t pending = 0;
  bool sawInput = false;
  bool inputEnded = false;
  bool closed = false;
  ~Impl() { ZSTD_freeDStream(stream); }
};

StreamDecoder::~StreamDecoder() = default;

Result<std::unique_ptr<StreamDecoder>> StreamDecoder::Make(InputStream& raw, std::unique_ptr<InputStream> owned) {
  auto impl = std::make_unique<Impl>();
  impl->stream = ZSTD_createDStream();
  if (impl->stream == nullptr) return Error::New("failed to create zstd decoder: out of memory");
  size_t rc = ZSTD_initDStream(impl->stream);
  if (ZSTD_isError(rc)) return Error::New(std::string("failed to create zstd decoder: ") + ZSTD_getErrorName(rc));
  impl->input.resize(ZSTD_DStreamInSize());
  std::unique_ptr<StreamDecoder> d(new StreamDecoder());
  d->impl_ = std::move(impl);
  d->raw_ = &raw;
  d->owned_ = std::move(owned);
  return d;
}

Result<std::unique_ptr<StreamDecoder>> StreamDecoder::NewStream(InputStream& raw) { return Make(raw, nullptr); }

Result<std::unique_ptr<StreamDecoder>> StreamDecoder::NewStreamCloser(std::unique_ptr<InputStream> raw) {
  InputStream& ref = *raw;
  return Make(ref, std::move(raw));
}

Result<size_t> StreamDecoder::Read(uint8_t* buffer, size_t size) {
  Impl& s = *impl_;
  if (s.closed) return Error::New("decoder is closed");
  if (size == 0) return size_t{0};
  for (;;) {
    if (s.in.pos == s.in.size && !s.inputEnded) {
      auto n = raw_->Read(s.input.data(), s.input.size());
      if (!n.ok()) return n.error();
      if (*n == 0) {
        s.inputEnded = true;
      } else {
        s.sawInput = true;
        s.in = {s.input.data(), *n, 0};
      }
    }
    // An empty input holds no frame and ends cleanly.
    if (s.inputEnded && !s.sawInput) return size_t{0};
    ZSTD_outBuffer out{buffer, size, 0};
    const size_t before = s.in.pos;
    size_t rc = ZSTD_decompressStream(s.stream, &out, &s.in);
    if (ZSTD_isError(rc)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(rc));
    // After a finished frame an idle call asks for the next one; that is no open frame.
    if (out.pos > 0 || s.in.pos != before) s.pending = rc;
    if (out.pos > 0) return out.pos;
    // Input used up with a frame still open: the stream was cut.
    if (s.inputEnded) return s.pending == 0 ? Result<size_t>(size_t{0}) : Result<size_t>(Error::UnexpectedEnd());
  }
}

Error StreamDecoder::Close() {
  std::string failures;
  if (!impl_->closed) {
    impl_->closed = true;
    ZSTD_freeDStream(impl_->stream);
    impl_->stream = nullptr;
  }
  if (owned_) {
    if (auto err = owned_->Close()) failures = err.Message();
  }
  return failures.empty() ? Error{} : Error::New(failures);
}

}  // namespace symbols
