#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "ManifestSignature.h"

namespace {

void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A zip archive of stored members written byte by byte, so that a name may repeat, which
// libzip refuses to write.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string body, directory;
  for (const auto& [name, data] : members) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<uint32_t>(body.size());
    const auto size = static_cast<uint32_t>(data.size());
    const auto nameSize = static_cast<uint32_t>(name.size());
    PutLe(body, 0x04034b50, 4);
    PutLe(body, 20, 2);  // version needed
    PutLe(body, 0, 2);   // flags
    PutLe(body, 0, 2);   // stored
    PutLe(body, 0, 4);   // time and date
    PutLe(body, crc, 4);
    PutLe(body, size, 4);
    PutLe(body, size, 4);
    PutLe(body, nameSize, 2);
    PutLe(body, 0, 2);
    body += name + data;
    PutLe(directory, 0x02014b50, 4);
    PutLe(directory, 20, 2);  // made by
    PutLe(directory, 20, 2);
    PutLe(directory, 0, 2);
    PutLe(directory, 0, 2);
    PutLe(directory, 0, 4);
    PutLe(directory, crc, 4);
    PutLe(directory, size, 4);
    PutLe(directory, size, 4);
    PutLe(directory, nameSize, 2);
    PutLe(directory, 0, 2);  // extra
    PutLe(directory, 0, 2);  // comment
    PutLe(directory, 0, 2);  // disk
    PutLe(directory, 0, 2);  // internal attributes
    PutLe(directory, 0, 4);  // external attributes
    PutLe(directory, offset, 4);
    directory += name;
  }
  std::string archive = body + directory;
  PutLe(archive, 0x06054b50, 4);
  PutLe(archive, 0, 2);
  PutLe(archive, 0, 2);
  PutLe(archive, static_cast<uint32_t>(members.size()), 2);
  PutLe(archive, static_cast<uint32_t>(members.size()), 2);
  PutLe(archive, static_cast<uint32_t>(directory.size()), 4);
  PutLe(archive, static_cast<uint32_t>(body.size()), 4);
  PutLe(archive, 0, 2);
  return archive;
}

class ManifestArchiveTest : public ::testing::Test, public ArtifactFixtureBase {};

// Each of the two members must occur exactly once; a repeated one could carry a manifest
// other than the one the signature was checked against.
TEST_F(ManifestArchiveTest, EachMemberOccursOnce) {
  const ManifestKey key = ArtifactTestKit::MakeKey();
  const std::string manifest = server.Publish(ArtifactTestKit::FullSet(1), "1");
  const std::string other = server.Publish(ArtifactTestKit::FullSet(1), "2");
  const std::string signature = ArtifactTestKit::Sign(key, manifest);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    int32_t status;
  } cases[] = {
      {"one of each", {{"manifest.json", manifest}, {"manifest.sig", signature}}, 0},
      {"manifest.json twice",
       {{"manifest.json", manifest}, {"manifest.sig", signature}, {"manifest.json", other}},
       -7},
      {"manifest.sig twice",
       {{"manifest.sig", signature}, {"manifest.json", manifest}, {"manifest.sig", signature}},
       -7},
  };
  auto manager = NewManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetBody("/manifest.zip", StoredZip(c.members), 200, "ETag: \"e1\"\r\n");
    Buffer gotManifest, gotSignature;
    std::string etag;
    EXPECT_EQ(static_cast<int32_t>(manager->DownloadManifest(gotManifest, gotSignature, etag)),
              c.status);
    if (c.status == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(gotManifest.GetData()),
                            gotManifest.GetSize()),
                manifest);
      EXPECT_EQ(gotSignature.GetSize(), signature.size());
      EXPECT_EQ(etag, "e1");
    } else {
      EXPECT_EQ(gotManifest.GetSize(), 0u);
    }
  }
}

}  // namespace
