#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpTestServer.h"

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
// The manifest of the artifacts, served at /a/<identifier>.
std::string ManifestJson(const std::map<std::string, ServedArtifact>& artifacts,
                         const std::string& version);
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
  // With tls the server speaks HTTPS under a certificate of a fresh CA (caPem); port 0 takes a
  // free one.
  explicit ArtifactServer(bool tls = false, uint16_t port = 0);
  std::string caPem;
  std::string Url() const { return server_->Url(); }
  void SetBody(const std::string& path, const std::string& body, int code = 200,
               const std::string& headers = "");
  void SetCode(const std::string& path, int code);
  // The body of path goes out a byte at a time, dripMs apart (HttpReply::dripMs).
  void SetDrip(const std::string& path, uint32_t dripMs);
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
    uint32_t dripMs = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<HttpTestServer> server_;
};

// The artifacts `make run` serves: each identifier of the kind reads DIR/<identifier>.json, or an
// empty list when the folder has no such file.
namespace RunArtifacts {

std::map<std::string, ServedArtifact> Load(int32_t kind, const std::string& dir);
// Writes the global set of the folder as an install package carries it into out: each artifact
// as served, "manifest-linux.json" and its signature with key "manifest-linux.sig".
bool WritePackageFiles(const std::string& dir, const ManifestKey& key, const std::string& out,
                       std::string& error);
// Publishes both sets of the folder on the server, the global one signed with key.
void Serve(ArtifactServer& server, const std::string& dir, const ManifestKey& key,
           const std::string& etag = "run-1");
// The RSA key pair kept at path (private PEM), or a new one of bits kept there owner-only when
// path is missing; false with the reason when neither works. A file that holds no RSA private
// key is left as it is.
bool KeptKey(const std::string& path, int bits, ManifestKey& key, std::string& error);

}  // namespace RunArtifacts
