#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Buffer.h"
#include "CryptoLib.h"
#include "File.h"
#include "FileScoreShared.h"
#include "QuarantineMetadata.h"
#include "support/QuarantineHost.h"
#include "support/ScratchDir.h"

namespace {

class QuarantineMetadataTest : public ::testing::Test {
 protected:
  QuarantineRecord FullRecord() {
    QuarantineRecord record;
    record.quarantinePath = dir_ / std::string(64, 'a');
    record.metadataPath = record.quarantinePath + ".mdata";
    auto alert = MakeQuarantineAlert("/home/u/evil", Sha256OfText("evil"));
    alert->SetAtPath("rule.name", true, "malware \xe2\x9c\x93");
    record.alert.CopyFrom(*alert);
    record.mode = 0104755;
    record.uid = 1234;
    record.gid = 4321;
    record.attributes["user.binary"] = std::string("\x00\xff\x80\n\x01", 5);
    record.attributes["security.capability"] = std::string(20, '\x02');
    record.attributes["user.empty"] = "";
    record.directoryDevice = 0xfd01;
    record.directoryInode = 0x1234567890ull;
    record.onQuarantineVolume = true;
    record.obfuscationVersion = 2;
    return record;
  }

  QuarantineHost host_;
  ScratchDir dir_;
};

TEST_F(QuarantineMetadataTest, SidecarRoundTripsByteForByte) {
  struct Case {
    const char* name;
    bool withAttributes;
  };
  for (const Case& c : {Case{"binary attributes", true}, Case{"no attributes", false}}) {
    SCOPED_TRACE(c.name);
    QuarantineRecord written = FullRecord();
    if (!c.withAttributes) written.attributes.clear();
    unlink(written.metadataPath.c_str());
    ASSERT_EQ(QuarantineMetadata::Write(written), 0);

    // The file is cipher text only: no JSON visible, a whole number of blocks.
    const std::string stored = ReadWhole(written.metadataPath);
    EXPECT_EQ(stored.size() % 16, 0u);
    EXPECT_EQ(stored.find("quarantine_path"), std::string::npos);

    QuarantineRecord read;
    ASSERT_EQ(QuarantineMetadata::Read(written.metadataPath, read), 0);
    EXPECT_EQ(read.quarantinePath, written.quarantinePath);
    EXPECT_EQ(read.metadataPath, written.metadataPath);
    EXPECT_EQ(read.obfuscationVersion, 2);
    EXPECT_EQ(read.mode, written.mode);
    EXPECT_EQ(read.uid, written.uid);
    EXPECT_EQ(read.gid, written.gid);
    EXPECT_EQ(read.attributes, written.attributes);
    EXPECT_EQ(read.directoryDevice, written.directoryDevice);
    EXPECT_EQ(read.directoryInode, written.directoryInode);
    EXPECT_TRUE(read.onQuarantineVolume);
    EXPECT_EQ(read.alert.ToJson(), written.alert.ToJson());

    std::string json;
    ASSERT_EQ(QuarantineMetadata::BuildDocument(written, json), 0);
    EXPECT_EQ(json.find("\"xattrs\":[]") != std::string::npos, !c.withAttributes) << json;
  }
}

TEST_F(QuarantineMetadataTest, DamagedOrForeignSidecarsAreRefused) {
  QuarantineRecord written = FullRecord();
  ASSERT_EQ(QuarantineMetadata::Write(written), 0);
  const std::string stored = ReadWhole(written.metadataPath);
  std::string damagedLast = stored;
  damagedLast[damagedLast.size() - 1] ^= 0x5a;
  struct Case {
    const char* name;
    std::string bytes;
    int32_t expected;
  };
  const Case cases[] = {
      {"cut to a length that is not a multiple of 16", stored.substr(0, stored.size() - 3), -3},
      {"damaged last block", damagedLast, -95},
      {"empty", "", -2},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Put(std::string("case-") + std::to_string(c.bytes.size()), c.bytes);
    QuarantineRecord read;
    EXPECT_EQ(QuarantineMetadata::Read(path, read), c.expected) << c.name;
  }
  QuarantineRecord read;
  EXPECT_EQ(QuarantineMetadata::Read(dir_ / "missing.mdata", read), -7);

  // Another host derives another key: the padding of the last block no longer checks out, or
  // the text does not parse.
  host_.SetMachineId("0123456789abcdef0123456789abcdef");
  EXPECT_NE(QuarantineMetadata::Read(written.metadataPath, read), 0);
}

TEST_F(QuarantineMetadataTest, RequiredKeysAndRangesOfTheDocument) {
  struct Case {
    const char* name;
    const char* json;
    int32_t expected;
  };
  const Case cases[] = {
      {"complete", R"({"quarantine_path":"/q/a","metadata_path":"/q/a.mdata","original_alert":{},"obfuscation_version":1,"mode":33188,"uid":0,"gid":0})", 0},
      {"no alert", R"({"quarantine_path":"/q/a","metadata_path":"/q/a.mdata","obfuscation_version":1,"mode":1,"uid":0,"gid":0})", -7},
      {"version beyond 32 bits", R"({"quarantine_path":"/q/a","metadata_path":"/q/a.mdata","original_alert":{},"obfuscation_version":4294967296,"mode":1,"uid":0,"gid":0})", -1},
      {"negative uid", R"({"quarantine_path":"/q/a","metadata_path":"/q/a.mdata","original_alert":{},"obfuscation_version":1,"mode":1,"uid":-1,"gid":0})", -1},
      {"not JSON", "{", -1},
  };
  for (const Case& c : cases) {
    QuarantineRecord record;
    const int32_t status = QuarantineMetadata::ParseDocument(Buffer(c.json), record);
    if (c.expected == -1) {
      EXPECT_NE(status, 0) << c.name;
    } else {
      EXPECT_EQ(status, c.expected) << c.name;
    }
  }
  // Optional parts: a broken attribute element is skipped, a missing directory stays 0.
  QuarantineRecord record;
  ASSERT_EQ(QuarantineMetadata::ParseDocument(
                Buffer(R"({"quarantine_path":"/q/a","metadata_path":"/q/a.mdata","original_alert":{},"obfuscation_version":2,"mode":1,"uid":5,"gid":6,"xattrs":[{"xname":"user.a"},{"xname":"user.b","xvalue":"AP8="},7]})"),
                record),
            0);
  ASSERT_EQ(record.attributes.size(), 1u);
  EXPECT_EQ(record.attributes["user.b"], std::string("\x00\xff", 2));
  EXPECT_EQ(record.directoryDevice, 0u);
  EXPECT_FALSE(record.onQuarantineVolume);
}

TEST_F(QuarantineMetadataTest, AlertPathFromTextOrRawBytes) {
  // "/tmp/é" in UTF-16LE, and a path whose bytes are not UTF-8.
  const std::string utf16le("/\0t\0m\0p\0/\0\xe9\0", 12);
  const std::string notUtf8 = "/tmp/\xff\xfe";
  struct Case {
    const char* name;
    const char* encoding;
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"text only", nullptr, "", "/tmp/plain"},
      {"UTF-16LE", "UTF16LE", utf16le, "/tmp/\xc3\xa9"},
      {"UTF-16LE odd length", "UTF16LE", utf16le + "x", "/tmp/\xc3\xa9"},
      {"UTF8 bytes", "UTF8", notUtf8, notUtf8},
      {"unknown encoding", "EBCDIC", notUtf8, "/tmp/plain"},
  };
  for (const Case& c : cases) {
    QuarantineRecord record;
    record.alert.CopyFrom(*MakeQuarantineAlert("/tmp/plain", "00"));
    if (c.encoding != nullptr) {
      Value::Map file;
      ASSERT_EQ(record.alert.GetMap("file", file), 0);
      Value::Map raw;
      raw.SetString("encoding", c.encoding);
      raw.SetBytesPtr("value", c.raw.data(), c.raw.size());
      ASSERT_EQ(file.SetMap("path_raw_value", raw), 0);
    }
    EXPECT_EQ(QuarantineMetadata::GetAlertFilePath(record), c.expected) << c.name;
  }
  QuarantineRecord empty;
  EXPECT_EQ(QuarantineMetadata::GetAlertFilePath(empty), "");
}

TEST_F(QuarantineMetadataTest, QuarantinedNameComesFromContentAndPath) {
  auto nameFor = [&](const std::string& path, const std::string& sha256, std::string& name) {
    QuarantineRecord record;
    record.alert.CopyFrom(*MakeQuarantineAlert(path, sha256));
    const int32_t status = QuarantineMetadata::ExtractMetadata(record, "/vol/.nquarantine");
    name = record.quarantinePath;
    if (status == 0) {
      EXPECT_EQ(record.metadataPath, record.quarantinePath + ".mdata");
      // SHA-256 over the hash text, then the path bytes.
      EXPECT_EQ(name, "/vol/.nquarantine/" + Sha256OfText(sha256 + path));
    }
    return status;
  };
  const std::string sha = Sha256OfText("evil");
  std::string a, b, c, none;
  ASSERT_EQ(nameFor("/home/u/evil", sha, a), 0);
  ASSERT_EQ(nameFor("/home/u/evil", sha, b), 0);
  ASSERT_EQ(nameFor("/home/v/evil", sha, c), 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(nameFor("/home/u/evil", "", none), -14);
  EXPECT_EQ(none, "");
}

TEST_F(QuarantineMetadataTest, HashesFollowTheFileScoringSettings) {
  DigestSet hashes{"md5-of", "sha1-of", "sha256-of"};
  struct Case {
    bool md5, sha1;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    FileScore::SetHashSettings({c.md5, c.sha1});
    QuarantineRecord record;
    record.alert.CopyFrom(*MakeQuarantineAlert("/x", "stale"));
    ASSERT_EQ(QuarantineMetadata::SetAlertFileHashes(record, hashes), 0);
    const DigestSet read = QuarantineMetadata::GetAlertFileHashes(record);
    EXPECT_EQ(read.sha256, "sha256-of");
    EXPECT_EQ(read.md5, c.md5 ? "md5-of" : "");
    EXPECT_EQ(read.sha1, c.sha1 ? "sha1-of" : "");
  }
  FileScore::SetHashSettings({});
}

}  // namespace
