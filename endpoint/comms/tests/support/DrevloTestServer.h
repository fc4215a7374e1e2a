#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

struct ssl_st;

// One batch as the server decoded it: the window count and each JSON frame in order.
struct DrevloBatch {
  uint32_t window = 0;
  std::vector<uint32_t> sequences;
  std::vector<std::string> payloads;
  size_t compressedSize = 0;
};

// What the server does after a batch: each write goes out on its own (a pause between), then
// the connection is closed, left silent, or kept for the next batch.
struct DrevloReply {
  std::vector<std::string> writes;
  bool close = false;
  bool silent = false;
};

// An acknowledgement frame.
std::string DrevloAck(uint32_t sequence, char version = '2', char type = 'A');

// A loopback server of the framed log protocol, plain or TLS. Batches are answered by the
// script; without one each batch is acknowledged in full.
class DrevloTestServer {
 public:
  using Script = std::function<DrevloReply(const DrevloBatch& batch, size_t index)>;
  explicit DrevloTestServer(Script script = nullptr, const std::string& certChainPem = "",
                            const std::string& keyPem = "", bool ipv6 = false);
  ~DrevloTestServer();

  std::string Address() const { return server_->Address(); }
  size_t Connections() const { return server_->Accepted(); }
  std::vector<DrevloBatch> Batches();
  // Windows of count 0 that no compressed frame followed.
  size_t Pings();
  // Later batches are counted, not kept.
  void StopRecording() { recording_ = false; }
  size_t BatchCount();
  size_t DocumentCount();

 private:
  void Serve(int fd, const std::atomic<bool>& stopping);

  Script script_;
  void* tls_ = nullptr;  // SSL_CTX
  std::mutex mutex_;
  std::vector<DrevloBatch> batches_;
  size_t batchCount_ = 0;
  size_t documentCount_ = 0;
  size_t pings_ = 0;
  std::atomic<bool> recording_{true};
  std::unique_ptr<LoopbackServer> server_;
};

// Inflates a zlib stream; empty on failure.
std::string Inflate(const std::string& data);
