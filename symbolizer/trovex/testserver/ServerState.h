#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "TestServer.h"

namespace trovex::testserver {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
};

struct StoredDocument {
  std::string source;  // JSON text
  std::string smile;   // the whole Smile body, when it came as one
  int64_t version = 1;
  int64_t seqNo = 0;
};

struct Server::Impl {
  Options options;
  int listenFd = -1;
  int port = 0;
  void* sslCtx = nullptr;  // SSL_CTX in TLS mode
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> accepted{0};

  std::mutex connectionsMutex;
  std::map<int, std::thread> connections;  // fd -> serving thread
  std::vector<std::thread> finished;

  std::mutex mutex;  // everything below
  std::vector<Fault> faults;
  bool productHeader = true;
  std::optional<std::vector<Node>> nodes;
  std::map<std::string, std::string> aliases;
  std::vector<RecordedRequest> requests;
  size_t requestCount = 0;
  std::map<std::string, std::map<std::string, StoredDocument>> indices;
  int64_t nextSeqNo = 0;
  uint64_t idCounter = 0;
  std::deque<int> itemStatuses;
  std::string healthStatus = "green";

  void AcceptLoop();
  void Serve(int fd);
};

std::string PercentDecode(std::string_view text, bool plusIsBlank);

// A bulk answer with its "items" cut to the first count.
std::string TruncateBulkItems(const std::string& body, int count);

// GET /symbols/...: a file of Options::symbolsDir, 404 when there is none.
Answer SymbolObject(const Server::Impl& state, const RecordedRequest& request);

// The scripted status of the next bulk item, 0 when none is left; called under the state lock.
int NextItemStatus(Server::Impl& state);

// Serves one decoded request; called without the state lock.
Answer Route(Server::Impl& state, const RecordedRequest& request);

}  // namespace trovex::testserver
