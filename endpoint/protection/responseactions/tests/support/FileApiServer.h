#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Hash.h"
#include "StringLib.h"
#include "Value.h"
#include "support/HttpTestServer.h"

// The management service's file API on loopback: an upload start names an upload id and the
// chunk size, each chunk is checked against its x-chunk-sha2, the finish against the transit
// hash of the chunks received, and a finished file is served at /api/hubrik/file/<id>. A fault
// script may answer any request instead (code 0: no fault).
class FileApiServer {
 public:
  using Fault = std::function<HttpReply(const HttpSeen& request, size_t index)>;

  explicit FileApiServer(uint32_t chunkSize, Fault fault = nullptr)
      : chunkSize_(chunkSize),
        fault_(std::move(fault)),
        server_([this](const HttpSeen& request, size_t index) { return Answer(request, index); }) {}

  std::string Url() const { return server_.Url(); }
  std::vector<HttpSeen> Seen() { return server_.Seen(); }
  // Finished files by upload id.
  std::map<std::string, std::string> Files() {
    std::lock_guard<std::mutex> hold(mutex_);
    return files_;
  }
  // Chunks refused for a wrong x-chunk-sha2 and finishes refused for a wrong transit hash.
  size_t Refused() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refused_;
  }
  // Requests of one method whose target starts with the prefix.
  size_t Count(const std::string& method, const std::string& prefix) {
    size_t count = 0;
    for (const HttpSeen& seen : Seen())
      count += seen.method == method && seen.target.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  static std::string Sha256Raw(const std::string& data) {
    auto hash = Hash::Create(Hash::Sha256);
    std::string digest;
    hash->Update(data.data(), data.size());
    hash->Final(digest);
    return digest;
  }
  static std::string Hex(const std::string& raw) {
    std::string hex;
    StringLib::HexEncode(raw.data(), raw.size(), hex);
    return hex;
  }

 private:
  HttpReply Answer(const HttpSeen& request, size_t index) {
    if (fault_) {
      HttpReply reply = fault_(request, index);
      if (reply.code != 0) return reply;
    }
    const std::string uploads = "/api/hubrik/uploads";
    const std::string files = "/api/hubrik/file/";
    std::lock_guard<std::mutex> hold(mutex_);
    if (request.method == "POST" && request.target == uploads) {
      const std::string id = "upload-" + std::to_string(++started_);
      chunks_[id];
      return {200,
              "{\"upload_id\":\"" + id + "\",\"chunk_size\":" + std::to_string(chunkSize_) + "}",
              ""};
    }
    if (request.target.rfind(uploads + "/", 0) == 0) {
      const std::string rest = request.target.substr(uploads.size() + 1);
      const size_t slash = rest.find('/');
      const std::string id = rest.substr(0, slash);
      auto session = chunks_.find(id);
      if (session == chunks_.end()) return {404, "{}", ""};
      if (request.method == "PUT" && slash != std::string::npos) {
        if (HeaderValue(request.head, "x-chunk-sha2") != Hex(Sha256Raw(request.body))) {
          ++refused_;
          return {400, "{\"error\":\"chunk hash\"}", ""};
        }
        session->second[std::stoull(rest.substr(slash + 1))] = request.body;
        return {200, "{}", ""};
      }
      if (request.method == "POST" && slash == std::string::npos) {
        std::string transit, content;
        uint64_t next = 0;
        for (const auto& [number, bytes] : session->second) {
          if (number != next++) return {400, "{\"error\":\"missing chunk\"}", ""};
          transit += Sha256Raw(bytes);
          content += bytes;
        }
        Value::Map body;
        std::string claimed;
        if (body.ParseJson(request.body, false) != 0 ||
            body.GetAtPath("transithash.sha256", claimed) != 0 ||
            claimed != Hex(Sha256Raw(transit))) {
          ++refused_;
          return {400, "{\"error\":\"transit hash\"}", ""};
        }
        files_[id] = content;
        return {200, "{}", ""};
      }
    }
    if (request.method == "GET" && request.target.rfind(files, 0) == 0) {
      auto found = files_.find(request.target.substr(files.size()));
      if (found != files_.end()) return {200, found->second, ""};
    }
    return {404, "{}", ""};
  }

  const uint32_t chunkSize_;
  Fault fault_;
  std::mutex mutex_;
  size_t started_ = 0;
  size_t refused_ = 0;
  std::map<std::string, std::map<uint64_t, std::string>> chunks_;
  std::map<std::string, std::string> files_;
  HttpTestServer server_;
};
