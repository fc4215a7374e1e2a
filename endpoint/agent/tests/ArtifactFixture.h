#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtifactManager.h"
#include "support/HttpTestServer.h"
#include "support/ScratchDir.h"

// One artifact as a test serves it: the content and how it is encoded.
struct ServedArtifact {
  std::string content;
  bool zlib = true;
  bool rc4 = true;
};

// A run-time RSA key: PEM of both halves.
struct ManifestKey {
  std::string publicPem;
  std::string privatePem;
};

namespace ArtifactTestKit {

ManifestKey MakeKey(int bits = 2048);
std::string Sign(const ManifestKey& key, const std::string& data);
std::string Sha256(const std::string& data);
// The bytes served for an artifact (deflated, then enciphered with the current RC4 key).
std::string Encode(const ServedArtifact& artifact);
// The manifest entry of an artifact served at /a/<identifier>.
std::string EntryJson(const std::string& identifier, const ServedArtifact& artifact,
                      const std::string& encodedOverride = "");
// A zip archive of the named members.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members);
// Every identifier of the kind with a filter list without entries.
std::map<std::string, ServedArtifact> FullSet(int32_t kind);

}  // namespace ArtifactTestKit

// An artifact server on loopback: artifacts under /a/, the manifest archive under /manifest.zip,
// with scripted status codes per path and a request log.
class ArtifactServer {
 public:
  // With tls the server speaks HTTPS under a certificate of a fresh CA (caPem).
  explicit ArtifactServer(bool tls = false);
  std::string caPem;
  std::string Url() const { return server_->Url(); }
  void SetBody(const std::string& path, const std::string& body, int code = 200,
               const std::string& headers = "");
  void SetCode(const std::string& path, int code);
  // Serves the artifacts and a manifest naming them; returns the manifest text.
  std::string Publish(const std::map<std::string, ServedArtifact>& artifacts,
                      const std::string& version = "1.0.0");
  // The manifest archive signed with key, served with the ETag.
  void PublishGlobal(const std::string& manifest, const ManifestKey& key, const std::string& etag);
  size_t Count(const std::string& method, const std::string& target);
  std::vector<HttpSeen> Seen() { return server_->Seen(); }

 private:
  struct Answer {
    int code = 404;
    std::string body;
    std::string headers;
  };
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<HttpTestServer> server_;
};

// A manager whose sources point at the test server, with an install root of its own.
class ArtifactFixtureBase {
 public:
  ArtifactFixtureBase();
  ~ArtifactFixtureBase();
  std::shared_ptr<ArtifactManager> NewManager();

  ScratchDir root;
  ArtifactServer server;
  ArtifactSourceConfig global{1};
  ArtifactSourceConfig user{2};
  uint64_t nowMs = 1000000;
};
