#include "support/ArtifactServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ArtifactEntry.h"
#include "ArtifactIdentifiers.h"
#include "Buffer.h"
#include "CompressLib.h"
#include "CryptoLib.h"
#include "Hash.h"
#include "InstallLayout.h"
#include "support/TestPki.h"

namespace ArtifactTestKit {

ManifestKey MakeKey(int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  ManifestKey key;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, pkey);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  key.publicPem.assign(data, static_cast<size_t>(length));
  BIO_free(out);
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  length = BIO_get_mem_data(out, &data);
  key.privatePem.assign(data, static_cast<size_t>(length));
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return key;
}

std::string Sign(const ManifestKey& key, const std::string& data) {
  BIO* in = BIO_new_mem_buf(key.privatePem.data(), static_cast<int>(key.privatePem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, pkey);
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  signature.resize(length);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return signature;
}

std::string Sha256(const std::string& data) {
  DigestSet digests;
  Hash::ComputeDigests(data.data(), data.size(), digests, false, false, true);
  return digests.sha256;
}

std::string Encode(const ServedArtifact& artifact) {
  std::string bytes = artifact.content;
  if (artifact.zlib) {
    Buffer packed;
    CompressLib::CompressBuffer(Buffer(artifact.content), packed, 6);
    bytes.assign(reinterpret_cast<const char*>(packed.GetData()), packed.GetSize());
  }
  if (artifact.rc4) {
    const std::string key = Artifacts::Rc4Key();
    CryptoLib::Instance().Rc4Transform(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                       reinterpret_cast<const uint8_t*>(bytes.data()),
                                       reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  }
  return bytes;
}

std::string EntryJson(const std::string& identifier, const ServedArtifact& artifact,
                      const std::string& encodedOverride) {
  const std::string encoded = encodedOverride.empty() ? Encode(artifact) : encodedOverride;
  return "\"" + identifier + "\":{\"relative_url\":\"/a/" + identifier +
         "\",\"decoded_sha256\":\"" + Sha256(artifact.content) +
         "\",\"decoded_size\":" + std::to_string(artifact.content.size()) +
         ",\"encoded_sha256\":\"" + Sha256(encoded) +
         "\",\"encoded_size\":" + std::to_string(encoded.size()) +
         ",\"compression_algorithm\":\"" + (artifact.zlib ? "zlib" : "none") +
         "\",\"encryption_algorithm\":\"" +
         (artifact.rc4 ? "RC4-9b3e7d1a6f2c48e05d9a7c3b1e6f4d82" : "none") + "\"}";
}

std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : members) {
    zip_source_t* member = zip_source_buffer(archive, data.data(), data.size(), 0);
    // A repeated name needs a second entry; libzip refuses duplicates unless told otherwise.
    zip_file_add(archive, name.c_str(), member, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  std::string bytes;
  if (zip_source_open(source) == 0) {
    zip_source_seek(source, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(source);
    zip_source_seek(source, 0, SEEK_SET);
    bytes.resize(static_cast<size_t>(size));
    zip_source_read(source, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(source);
  }
  zip_source_free(source);
  zip_error_fini(&error);
  return bytes;
}

std::string ManifestJson(const std::map<std::string, ServedArtifact>& artifacts,
                         const std::string& version) {
  std::string entries;
  for (const auto& [identifier, artifact] : artifacts) {
    entries += (entries.empty() ? "" : ",") + EntryJson(identifier, artifact);
  }
  return R"({"manifest_version":")" + version + R"(","schema_version":"v1","artifacts":{)" +
         entries + "}}";
}

std::map<std::string, ServedArtifact> FullSet(int32_t kind) {
  std::vector<std::string> identifiers;
  Artifacts::ListIdentifiers(kind, identifiers);
  std::map<std::string, ServedArtifact> set;
  for (const std::string& identifier : identifiers) {
    set[identifier] = {R"({"entries":[],"name":")" + identifier + "\"}"};
  }
  return set;
}

}  // namespace ArtifactTestKit

ArtifactServer::ArtifactServer(bool tls, uint16_t port) {
  std::string chain, key;
  if (tls) {
    const Issued ca = TestPki::MakeCa("Artifact Test CA");
    const Issued leaf = TestPki::MakeLeaf("127.0.0.1", ca);
    caPem = ca.certPem;
    chain = leaf.certPem + ca.certPem;
    key = leaf.keyPem;
  }
  server_ = std::make_unique<HttpTestServer>([this](const HttpSeen& seen, size_t) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = answers_.find(seen.target);
    if (found == answers_.end()) return HttpReply{404, "", ""};
    HttpReply reply{found->second.code, seen.method == "HEAD" ? "" : found->second.body,
                    found->second.headers, found->second.dripMs};
    return reply;
  }, chain, key, port);
}

void ArtifactServer::SetBody(const std::string& path, const std::string& body, int code,
                             const std::string& headers) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_[path] = {code, body, headers};
}

void ArtifactServer::SetCode(const std::string& path, int code) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_[path].code = code;
}

void ArtifactServer::SetDrip(const std::string& path, uint32_t dripMs) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_[path].dripMs = dripMs;
}

std::string ArtifactServer::Publish(const std::map<std::string, ServedArtifact>& artifacts,
                                    const std::string& version) {
  for (const auto& [identifier, artifact] : artifacts) {
    SetBody("/a/" + identifier, ArtifactTestKit::Encode(artifact));
  }
  return ArtifactTestKit::ManifestJson(artifacts, version);
}

void ArtifactServer::PublishGlobal(const std::string& manifest, const ManifestKey& key,
                                   const std::string& etag) {
  SetBody("/manifest.zip",
          ArtifactTestKit::Zip({{"manifest.json", manifest},
                                {"manifest.sig", ArtifactTestKit::Sign(key, manifest)}}),
          200, etag.empty() ? "" : "ETag: \"" + etag + "\"\r\n");
}

size_t ArtifactServer::Count(const std::string& method, const std::string& target) {
  size_t count = 0;
  for (const HttpSeen& seen : server_->Seen()) {
    count += seen.method == method && seen.target == target ? 1 : 0;
  }
  return count;
}

namespace RunArtifacts {

std::map<std::string, ServedArtifact> Load(int32_t kind, const std::string& dir) {
  std::map<std::string, ServedArtifact> set = ArtifactTestKit::FullSet(kind);
  for (auto& [identifier, artifact] : set) {
    std::ifstream file(dir + "/" + identifier + ".json", std::ios::binary);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    artifact.content = text.str();
  }
  if (kind == 2) {
    for (auto& [identifier, artifact] : set) artifact.zlib = artifact.rc4 = false;
  }
  return set;
}

bool WritePackageFiles(const std::string& dir, const ManifestKey& key, const std::string& out,
                       std::string& error) {
  // Only the artifacts the install table delivers: a manifest naming others would name files
  // the install never writes.
  const InstallLib::InstallConfig table = InstallLib::CurrentInstallConfig();
  const std::string& globalDir = table.Directory(InstallLib::InstallDirectory::GlobalArtifactsDir);
  std::map<std::string, ServedArtifact> set = Load(1, dir);
  for (auto it = set.begin(); it != set.end();) {
    const bool delivered = std::any_of(table.files.begin(), table.files.end(), [&](const auto& row) {
      return row.targetDirectory == globalDir && row.packageName == it->first;
    });
    it = delivered ? std::next(it) : set.erase(it);
  }
  const std::string manifest = ArtifactTestKit::ManifestJson(set, "1.0.0");
  std::vector<std::pair<std::string, std::string>> files = {
      {"manifest-linux.json", manifest},
      {"manifest-linux.sig", ArtifactTestKit::Sign(key, manifest)}};
  for (const auto& [identifier, artifact] : set) {
    files.emplace_back(identifier, ArtifactTestKit::Encode(artifact));
  }
  for (const auto& [name, bytes] : files) {
    const std::string path = out + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file.flush()) {
      error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

void Serve(ArtifactServer& server, const std::string& dir, const ManifestKey& key,
           const std::string& etag) {
  server.PublishGlobal(server.Publish(Load(1, dir), "1.0.0"), key, etag);
  for (const auto& [identifier, artifact] : Load(2, dir)) {
    server.SetBody("/u/" + identifier, artifact.content);
  }
}

}  // namespace RunArtifacts
