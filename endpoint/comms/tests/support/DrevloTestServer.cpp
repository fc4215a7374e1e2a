#include "support/DrevloTestServer.h"
#include "support/TlsServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

namespace {

uint32_t U32(const std::string& bytes, size_t at) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Blocking reads and writes over the plain descriptor or its TLS session.
struct Channel {
  int fd;
  SSL* ssl;
  const std::atomic<bool>& stopping;
  // Read time-outs only give the stop flag a look.
  bool Read(std::string& out, size_t n) {
    out.clear();
    char buffer[65536];
    while (out.size() < n) {
      if (stopping) return false;
      const size_t want = std::min(sizeof buffer, n - out.size());
      errno = 0;
      const long got = ssl ? SSL_read(ssl, buffer, static_cast<int>(want))
                           : recv(fd, buffer, want, 0);
      if (got <= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ERR_clear_error();
        continue;
      }
      if (got <= 0) return false;
      out.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }
  void Write(const std::string& bytes) {
    if (ssl) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      return;
    }
    WriteBytes(fd, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
};

}  // namespace

std::string DrevloAck(uint32_t sequence, char version, char type) {
  std::string frame{version, type};
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(sequence >> shift);
  return frame;
}

std::string Inflate(const std::string& data) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return "";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "";
}

DrevloTestServer::DrevloTestServer(Script script, const std::string& certChainPem,
                                   const std::string& keyPem, bool ipv6)
    : script_(std::move(script)) {
  if (!certChainPem.empty()) tls_ = NewServerContext(certChainPem, keyPem);
  server_ = std::make_unique<LoopbackServer>(
      [this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); }, ipv6);
}

DrevloTestServer::~DrevloTestServer() {
  server_.reset();
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::vector<DrevloBatch> DrevloTestServer::Batches() {
  std::lock_guard<std::mutex> guard(mutex_);
  return batches_;
}

size_t DrevloTestServer::Pings() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pings_;
}

size_t DrevloTestServer::BatchCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return batchCount_;
}

size_t DrevloTestServer::DocumentCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return documentCount_;
}

void DrevloTestServer::Serve(int fd, const std::atomic<bool>& stopping) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  // The client may wait long between batches; only a stop ends the connection early.
  timeval wait{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Channel channel{fd, ssl, stopping};
  uint32_t window = 0;
  bool zeroWindow = false;
  size_t index = 0;
  std::string bytes;
  auto readFrame = [&](std::string& out, size_t n) { return channel.Read(out, n); };
  while (!stopping) {
    if (!readFrame(bytes, 2) || bytes[0] != '2') break;
    std::string field;
    if (bytes[1] == 'W') {
      if (!readFrame(field, 4)) break;
      window = U32(field, 0);
      zeroWindow = window == 0;
      if (zeroWindow) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++pings_;
      }
      continue;
    }
    if (bytes[1] != 'C' || !readFrame(field, 4)) break;
    std::string compressed;
    if (!readFrame(compressed, U32(field, 0))) break;
    const std::string frames = Inflate(compressed);
    DrevloBatch batch;
    batch.window = window;
    batch.compressedSize = compressed.size();
    for (size_t at = 0; at + 10 <= frames.size();) {
      const uint32_t length = U32(frames, at + 6);
      batch.sequences.push_back(U32(frames, at + 2));
      batch.payloads.push_back(frames.substr(at + 10, length));
      at += 10 + length;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (zeroWindow) --pings_;
      ++batchCount_;
      documentCount_ += batch.payloads.size();
      if (recording_) batches_.push_back(batch);
    }
    zeroWindow = false;
    DrevloReply reply;
    if (script_)
      reply = script_(batch, index);
    else
      reply.writes.push_back(DrevloAck(batch.window));
    ++index;
    for (size_t i = 0; i < reply.writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      channel.Write(reply.writes[i]);
    }
    if (reply.close) break;
    if (reply.silent) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
  }
}
