#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "StringLib.h"
#include "Value.h"
#include "VaultLib.h"
#include "support/Child.h"
#include "support/FakePeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes VltRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void VltWrite(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> VltNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The key file's name and contents, computed with OpenSSL alone from the seed.
std::string VltExpectedName(const Bytes& seed, const std::string& key) {
  Bytes input = seed;
  input.insert(input.end(), key.begin(), key.end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

bool VltDecrypt(const Bytes& seed, const Bytes& file, std::string& plain) {
  if (file.size() < 8 + 12 + 16 + 1) return false;
  uint8_t key[32];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(seed.data()), static_cast<int>(seed.size()),
                        file.data(), 8, 12022, EVP_sha256(), sizeof key, key) != 1)
    return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const size_t cipherLength = file.size() - 8 - 12 - 16;
  std::string out(cipherLength, '\0');
  int length = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, file.data() + 8) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &length,
                              file.data() + 20, static_cast<int>(cipherLength)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<uint8_t*>(file.data() + file.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + length, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain = out;
  return ok;
}

// A key file as a writer that follows the layout would make it, for records the vault itself
// never writes.
Bytes VltEncrypt(const Bytes& seed, const std::string& plain) {
  Bytes file(8 + 12, 0x5a);
  uint8_t key[32];
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(seed.data()), static_cast<int>(seed.size()),
                    file.data(), 8, 12022, EVP_sha256(), sizeof key, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes cipher(plain.size());
  int length = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, file.data() + 8);
  EVP_EncryptUpdate(ctx, cipher.data(), &length, reinterpret_cast<const uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + length, &tail);
  uint8_t tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  file.insert(file.end(), cipher.begin(), cipher.end());
  file.insert(file.end(), tag, tag + 16);
  return file;
}

mode_t VltMode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class VaultLibTest : public testing::Test {
 protected:
  void TearDown() override { VaultLib::SetLockWait(std::chrono::milliseconds(2000)); }
  std::shared_ptr<VaultLib> OpenVault(const std::string& name = "vault") {
    std::shared_ptr<VaultLib> vault;
    EXPECT_EQ(VaultLib::OpenAt(root_ / name, vault), 0);
    return vault;
  }
  TempDir root_;
};

TEST_F(VaultLibTest, AKeyFileIsTheSeededNameAndAGcmRecordThatPlainOpenSslReads) {
  std::shared_ptr<VaultLib> vault = OpenVault();
  ASSERT_TRUE(vault);
  std::string firstTime, time;
  ASSERT_EQ(vault->WriteKey("config", "first", firstTime), 0);
  const std::string value("{\"a\":1}\n\0binary\xff", 16);
  ASSERT_EQ(vault->WriteKey("config", value, time), 0);

  const std::string dir = root_ / "vault";
  const Bytes seed = VltRead(dir + "/.seed");
  ASSERT_EQ(seed.size(), 32u);
  const std::string name = VltExpectedName(seed, "config");
  EXPECT_EQ(VltNames(dir), (std::vector<std::string>{".lock", ".seed", name}))
      << "one key file for two writes, no temporary file left";
  std::string path;
  ASSERT_EQ(vault->KeyFilePath("config", path), 0);
  EXPECT_EQ(path, dir + "/" + name);

  std::string plain;
  ASSERT_TRUE(VltDecrypt(seed, VltRead(path), plain));
  std::string encoded;
  ASSERT_EQ(StringLib::Base64EncodeTo(value, encoded), 0);
  EXPECT_EQ(plain, "{\"t\":\"" + time + "\",\"v\":\"" + encoded + "\"}");
  EXPECT_EQ(time.back(), 'Z');

  VaultRecord record;
  ASSERT_EQ(vault->ReadKey("config", record), 0);
  EXPECT_EQ(record.value, value);
  EXPECT_EQ(record.time, time);
  bool exists = false;
  ASSERT_EQ(vault->HasKey("config", exists), 0);
  EXPECT_TRUE(exists);
  ASSERT_EQ(vault->HasKey("other", exists), 0);
  EXPECT_FALSE(exists);

  // An empty value is stored as the empty text, and each write draws a new salt and nonce.
  const Bytes before = VltRead(path);
  ASSERT_EQ(vault->WriteKey("config", "", time), 0);
  ASSERT_EQ(vault->ReadKey("config", record), 0);
  EXPECT_EQ(record.value, "");
  const Bytes after = VltRead(path);
  ASSERT_GE(after.size(), 20u);
  EXPECT_NE(Bytes(after.begin(), after.begin() + 20), Bytes(before.begin(), before.begin() + 20));

  EXPECT_EQ(VltMode(dir), 0700u);
  for (const std::string& file : {dir + "/.seed", dir + "/.lock", path})
    EXPECT_EQ(VltMode(file), 0600u) << file;

  EXPECT_EQ(vault->WriteKey("", "x", time), StatusCode::InvalidParameter);
  EXPECT_EQ(vault->ReadKey("", record), StatusCode::InvalidParameter);
}

TEST_F(VaultLibTest, TwoSeedsStoreOneKeyUnderDifferentNames) {
  std::string pathA, pathB, time;
  std::shared_ptr<VaultLib> a = OpenVault("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->KeyFilePath("config", pathA), 0);
  std::shared_ptr<VaultLib> b = OpenVault("b");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->KeyFilePath("config", pathB), 0);
  EXPECT_NE(pathA.substr(pathA.rfind('/')), pathB.substr(pathB.rfind('/')));
}

TEST_F(VaultLibTest, DamagedOrIncompleteKeyFilesAreReadFailures) {
  std::shared_ptr<VaultLib> vault = OpenVault();
  ASSERT_TRUE(vault);
  std::string time, path;
  ASSERT_EQ(vault->WriteKey("config", "value", time), 0);
  ASSERT_EQ(vault->KeyFilePath("config", path), 0);
  const Bytes good = VltRead(path);
  const Bytes seed = VltRead(root_ / "vault/.seed");
  Bytes badTag = good;
  badTag.back() ^= 1;

  struct Case {
    const char* name;
    Bytes file;
    StatusCode expected;
  };
  const Case cases[] = {
      {"20 bytes", Bytes(good.begin(), good.begin() + 20), StatusCode::DecryptionFailed},
      {"8 bytes", Bytes(good.begin(), good.begin() + 8), StatusCode::InvalidParameter},
      {"tag altered", badTag, StatusCode::DecryptionFailed},
      {"no t", VltEncrypt(seed, R"({"v":"dmFsdWU="})"), StatusCode::NotFound},
      {"no v", VltEncrypt(seed, R"({"t":"2026-01-01T00:00:00.0Z"})"), StatusCode::NotFound},
  };
  // The record a layout-following writer makes is read as the vault's own.
  VltWrite(path, VltEncrypt(seed, R"({"t":"2026-01-01T00:00:00.5Z","v":"dmFsdWU="})"));
  VaultRecord record;
  ASSERT_EQ(vault->ReadKey("config", record), 0);
  EXPECT_EQ(record.value, "value");
  EXPECT_EQ(record.time, "2026-01-01T00:00:00.5Z");

  for (const Case& c : cases) {
    VltWrite(path, c.file);
    LogCapture logs({LogError});
    EXPECT_EQ(vault->ReadKey("config", record), c.expected) << c.name;
    EXPECT_EQ(logs.Count("Failed to read vault key: config, file: " + path), 1u) << c.name;
  }
  LogCapture logs({LogError});
  EXPECT_EQ(vault->ReadKey("never", record), StatusCode::NotFound);
  EXPECT_EQ(logs.Count("Failed to read vault key: never"), 1u);

  // A key whose file is not a regular file.
  ASSERT_EQ(vault->KeyFilePath("folder", path), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  bool exists = false;
  EXPECT_EQ(vault->HasKey("folder", exists), StatusCode::InvalidFile);
  EXPECT_EQ(vault->ReadKey("folder", record), StatusCode::InvalidFile);
}

TEST_F(VaultLibTest, ASeedIsMadeOnceAndAShortOneRefusesEveryOpen) {
  const std::string dir = root_ / "short";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  VltWrite(dir + "/.seed", Bytes(31, 7));
  std::shared_ptr<VaultLib> vault;
  EXPECT_EQ(VaultLib::OpenAt(dir, vault), StatusCode::ReadFileFailed);
  EXPECT_EQ(VaultLib::OpenAt(dir, vault), StatusCode::ReadFileFailed) << "no instance is kept";
  EXPECT_FALSE(vault);

  // A lost seed makes a new one: older key files no longer decrypt, new writes work.
  vault = OpenVault("lost");
  ASSERT_TRUE(vault);
  std::string time;
  ASSERT_EQ(vault->WriteKey("config", "old", time), 0);
  const Bytes seed = VltRead(root_ / "lost/.seed");
  std::string oldPath;
  ASSERT_EQ(vault->KeyFilePath("config", oldPath), 0);
  const Bytes oldFile = VltRead(oldPath);
  ASSERT_EQ(::unlink((root_ / "lost/.seed").c_str()), 0);
  std::shared_ptr<VaultLib> other = OpenVault("elsewhere");  // the process holds one instance
  vault = OpenVault("lost");
  ASSERT_TRUE(vault);
  EXPECT_NE(VltRead(root_ / "lost/.seed"), seed);
  std::string newPath;
  ASSERT_EQ(vault->KeyFilePath("config", newPath), 0);
  ASSERT_EQ(::rename(oldPath.c_str(), newPath.c_str()), 0);
  VaultRecord record;
  EXPECT_EQ(vault->ReadKey("config", record), StatusCode::DecryptionFailed);
  ASSERT_EQ(vault->WriteKey("config", "new", time), 0);
  ASSERT_EQ(vault->ReadKey("config", record), 0);
  EXPECT_EQ(record.value, "new");
  EXPECT_NE(VltRead(newPath), oldFile);
}

TEST_F(VaultLibTest, AVaultPathThatIsAFileIsRefused) {
  VltWrite(root_ / "plain", Bytes{1});
  LogCapture logs({LogError});
  std::shared_ptr<VaultLib> vault;
  EXPECT_EQ(VaultLib::OpenAt(root_ / "plain", vault), StatusCode::InitializeFailed);
  EXPECT_EQ(logs.Count("Failed to validate existing vault directory: " + (root_ / "plain")), 1u);
  EXPECT_FALSE(vault);
}

TEST_F(VaultLibTest, AFirstOpenWaitsABoundedTimeForAnotherProcesssLock) {
  const std::string dir = root_ / "held";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  VltWrite(dir + "/.lock", {});
  struct Case {
    const char* name;
    int holdMs;  // how long the holder keeps the lock after it said so; -1 until signalled
    StatusCode expected;
  };
  VaultLib::SetLockWait(std::chrono::milliseconds(300));
  for (const Case& c : {Case{"held throughout", -1, StatusCode::RequestedResourceIsAlreadyLocked},
                        Case{"freed within the wait", 50, StatusCode::Success}}) {
    Child holder([&] {
      const int fd = ::open((dir + "/.lock").c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
      std::printf("locked\n");
      std::fflush(stdout);
      if (c.holdMs < 0) ::pause();
      ::usleep(static_cast<useconds_t>(c.holdMs) * 1000);
      return 0;
    });
    ASSERT_TRUE(holder.WaitForText("locked")) << c.name;
    OpenVault("elsewhere-" + std::string(c.holdMs < 0 ? "a" : "b"));  // drop any instance of dir
    std::shared_ptr<VaultLib> vault;
    EXPECT_EQ(VaultLib::OpenAt(dir, vault), c.expected) << c.name;
    holder.Signal(SIGTERM);
    holder.Finish();
  }
  // Once the holder is gone the next open succeeds.
  std::shared_ptr<VaultLib> vault;
  EXPECT_EQ(VaultLib::OpenAt(dir, vault), 0);
}

TEST_F(VaultLibTest, AWriterKilledBeforeItsRenameLeavesTheOldValue) {
  std::shared_ptr<VaultLib> vault = OpenVault();
  ASSERT_TRUE(vault);
  std::string time;
  ASSERT_EQ(vault->WriteKey("config", "old", time), 0);
  const std::string dir = root_ / "vault";

  // While this process holds the lock the writer can place its temporary file but not rename it.
  const int lockFd = ::open((dir + "/.lock").c_str(), O_RDONLY);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  Child writer([&] {
    std::string written;
    return vault->WriteKey("config", "new", written) == StatusCode::Success ? 0 : 1;
  });
  bool placed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!placed && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : VltNames(dir))
      placed = placed || name.find("-vault.tmp") != std::string::npos;
    if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(placed);
  writer.Signal(SIGKILL);
  writer.Finish();
  ::close(lockFd);

  VaultRecord record;
  ASSERT_EQ(vault->ReadKey("config", record), 0);
  EXPECT_EQ(record.value, "old");
}

}  // namespace
