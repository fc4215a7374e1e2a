#include "CompressLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <string>

#include "Memory.h"
#include "support/ScratchDir.h"

namespace {

std::string AsText(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

std::string Json(size_t records) {
  std::string text;
  for (size_t i = 0; i < records; ++i)
    text += "{\"event\":{\"kind\":\"process\",\"id\":" + std::to_string(i) + "},\"host\":\"h1\"}\n";
  return text;
}

TEST(CompressLibTest, DeflateRefusesBadArgumentsAndSizesItsBlock) {
  const std::string data(100000, 'a');
  void* block = nullptr;
  size_t produced = 0;
  EXPECT_EQ(CompressLib::Deflate(data.data(), data.size(), &block, &produced, 10),
            StatusCode::InvalidParameter);
  EXPECT_EQ(CompressLib::Deflate(data.data(), data.size(), &block, &produced, -2),
            StatusCode::InvalidParameter);
  EXPECT_EQ(CompressLib::Deflate(data.data(), 0, &block, &produced, 6), StatusCode::InvalidParameter);
  void* occupied = reinterpret_cast<void*>(1);
  EXPECT_EQ(CompressLib::Deflate(data.data(), data.size(), &occupied, &produced, 6),
            StatusCode::InvalidParameter);
  EXPECT_EQ(CompressLib::DeflateCapacity(100000), 100043u);

  ASSERT_EQ(CompressLib::Deflate(data.data(), data.size(), &block, &produced, 6), 0);
  EXPECT_EQ(Memory::GetSize(block), 100043u);
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  EXPECT_EQ(bytes[0], 0x78);  // a zlib header, not raw deflate or gzip
  EXPECT_EQ(bytes[1], 0x9c);
  Memory::Free(block);
}

TEST(CompressLibTest, RoundTripsAtEveryLevel) {
  const Buffer input(Json(200));
  for (int level = -1; level <= 9; ++level) {
    Buffer compressed, back;
    ASSERT_EQ(CompressLib::CompressBuffer(input, compressed, level), 0) << level;
    ASSERT_EQ(CompressLib::DecompressBuffer(compressed, input.GetSize() + 100, back), 0) << level;
    EXPECT_EQ(AsText(back), AsText(input)) << level;
  }
}

TEST(CompressLibTest, DecompressionFailures) {
  const Buffer input(Json(50));
  Buffer compressed, out("kept");
  ASSERT_EQ(CompressLib::CompressBuffer(input, compressed, 6), 0);
  EXPECT_EQ(CompressLib::DecompressBuffer(compressed, input.GetSize() - 1, out),
            StatusCode::DecompressFailed);
  Buffer truncated;
  truncated.Assign(compressed.GetData(), compressed.GetSize() / 2);
  EXPECT_EQ(CompressLib::DecompressBuffer(truncated, input.GetSize(), out),
            StatusCode::DecompressFailed);
  EXPECT_EQ(CompressLib::DecompressBuffer(compressed, 1073741825, out), StatusCode::OutOfMemory);
  EXPECT_EQ(CompressLib::DecompressBuffer(Buffer(), 10, out), StatusCode::InvalidParameter);
  EXPECT_EQ(AsText(out), "kept");
}

TEST(CompressLibZipTest, ArchivesOpenWithUnzipAndKeepModes) {
  ScratchDir dir;
  const std::string first = dir.Put("first.txt", "first file\n", 0640);
  const std::string second = dir.Put("second.txt", std::string(5000, 'z'), 0600);
  const std::string archive = dir / "nested/deeper/out.zip";

  ASSERT_EQ(CompressLib::ZipAddFile(first, archive, "first.txt", 6, false, nullptr), 0);
  ASSERT_EQ(CompressLib::ZipAddFile(second, archive, "dir/second.txt", 0, true, nullptr), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Capture("unzip -p " + archive + " first.txt"), "first file\n");
  EXPECT_EQ(Capture("unzip -p " + archive + " dir/second.txt"), std::string(5000, 'z'));

  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 2);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  ASSERT_EQ(zip_file_get_external_attributes(z, 0, 0, &system, &attributes), 0);
  EXPECT_EQ(attributes >> 16, 0100640u);
  zip_stat_t info;
  ASSERT_EQ(zip_stat_index(z, 1, 0, &info), 0);
  EXPECT_EQ(info.comp_method, ZIP_CM_STORE);
  zip_discard(z);

  // Without the append flag the archive is replaced.
  ASSERT_EQ(CompressLib::ZipAddFile(second, archive, "only.txt", 6, false, nullptr), 0);
  EXPECT_NE(Capture("unzip -l " + archive).find("only.txt"), std::string::npos);
  EXPECT_EQ(Capture("unzip -l " + archive).find("first.txt"), std::string::npos);
  EXPECT_EQ(CompressLib::ZipAddFile(first, archive, "x", 10, true, nullptr), StatusCode::InvalidParameter);
}

TEST(CompressLibZipTest, PasswordArchivesOpenWithUnzip) {
  ScratchDir dir;
  const std::string source = dir.Put("secret.txt", "classified\n");
  const std::string archive = dir / "locked.zip";
  ASSERT_EQ(CompressLib::ZipAddFile(source, archive, "secret.txt", 6, false, "s3cret"), 0);
  EXPECT_EQ(Capture("unzip -P s3cret -p " + archive + " secret.txt"), "classified\n");
  EXPECT_EQ(Capture("unzip -P wrong -p " + archive + " secret.txt 2>/dev/null"), "");
}

TEST(CompressLibZipTest, ExtractsByFileNameFromZipMadeArchives) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  dir.Put("a/manifest.json", "{\"a\":1}");
  dir.Put("b/manifest.json", "{\"b\":2}");
  dir.Put("b/Manifest.json", "case differs");
  dir.Put("manifest.sig", "sig");
  const std::string archive = dir / "bundle.zip";
  ASSERT_EQ(system(("cd " + dir.Path() + " && zip -q -r bundle.zip a b manifest.sig").c_str()), 0);

  CompressLib::BufferList found;
  ASSERT_EQ(CompressLib::ZipExtractFromFile(archive, "manifest.json", found), 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(AsText(*found[0]), "{\"a\":1}");
  EXPECT_EQ(AsText(*found[1]), "{\"b\":2}");

  const std::string bytes = ReadWhole(archive);
  CompressLib::BufferList fromMemory;
  ASSERT_EQ(CompressLib::ZipExtractFromBuffer(bytes.data(), bytes.size(), "manifest.sig", fromMemory), 0);
  ASSERT_EQ(fromMemory.size(), 1u);
  EXPECT_EQ(AsText(*fromMemory[0]), "sig");

  CompressLib::BufferList none = found;
  EXPECT_EQ(CompressLib::ZipExtractFromFile(archive, "MANIFEST.JSON", none), StatusCode::InvalidFile);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_EQ(CompressLib::ZipExtractFromBuffer("not a zip", 9, "x", none), StatusCode::DecompressFailed);
  EXPECT_EQ(CompressLib::ZipExtractFromFile(dir / "missing.zip", "x", none), StatusCode::DecompressFailed);
}

TEST(CompressLibZipTest, DamagedEntryFailsItsCrcCheck) {
  ScratchDir dir;
  const std::string source = dir.Put("data.txt", std::string(2000, 'q'));
  const std::string archive = dir / "crc.zip";
  ASSERT_EQ(CompressLib::ZipAddFile(source, archive, "data.txt", 0, false, nullptr), 0);
  std::string bytes = ReadWhole(archive);
  const size_t at = bytes.find(std::string(100, 'q'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 10] = 'r';
  CompressLib::BufferList found;
  EXPECT_EQ(CompressLib::ZipExtractFromBuffer(bytes.data(), bytes.size(), "data.txt", found),
            StatusCode::DecompressFailed);
}

}  // namespace
