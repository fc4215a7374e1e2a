#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Buffer.h"
#include "HostPaths.h"
#include "KeptHostId.h"
#include "Log.h"
#include "System.h"
#include "SystemLib.h"
#include "UnicodeString.h"
#include "support/TestFiles.h"

namespace {

struct Link {
  const char* path;
  const char* target;
};

struct HostTree {
  std::vector<std::pair<const char*, std::string>> files;
  std::vector<Link> links;
  // Links /sys/dev/block/<major>:<minor> of the fixture root's own device to a "vdz" node.
  bool rootDeviceEntry = false;
};

void Build(const TempDir& root, const HostTree& tree) {
  for (const auto& [path, content] : tree.files) root.Write(path, content);
  std::vector<Link> links = tree.links;
  std::string block;
  if (tree.rootDeviceEntry) {
    struct stat info;
    ASSERT_EQ(stat(root.Path().c_str(), &info), 0);
    block = "sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
            std::to_string(minor(info.st_dev));
    links.push_back({block.c_str(), "../../devices/virtual/block/vdz"});
  }
  for (const Link& link : links) {
    std::filesystem::path full = std::filesystem::path(root.Path()) / link.path;
    std::filesystem::create_directories(full.parent_path());
    std::filesystem::create_symlink(link.target, full);
  }
}

class SystemIdentifier : public ::testing::Test {
 protected:
  void SetUp() override { HostPaths::SetRoot(root_.Path()); }
  void TearDown() override { HostPaths::SetRoot(""); }
  TempDir root_;
};

struct IdentifierCase {
  const char* name;
  HostTree tree;
  int32_t status;
  // The first 32 hex digits of SHA-256 over the hardware id and the install string.
  const char* identifier;
};

const IdentifierCase kIdentifierCases[] = {
    {"hardware id and the root's uuid link",
     {{{"sys/class/dmi/id/product_uuid", " 4C4C4544-0042-3510-8052-B4C04F4A4E31\t\r\n"},
       {"sys/hypervisor/uuid", "not-this-one"},
       {"etc/mtab", "proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw,relatime 0 0\n"},
       {"dev/sda1", ""},
       {"dev/sdb1", ""}},
      {{"dev/disk/by-uuid/aaaa-other", "../../sdb1"},
       {"dev/disk/by-uuid/0f3b6c1e-2a4d-4e1b-9c55-7d1e2f3a4b5c", "../../sda1"}}},
     0,
     "1876f2ce-b0e4-0a1f-98a6-97ada1c00938"},
    {"overlay root of a container, hypervisor id after an empty product id",
     {{{"sys/class/dmi/id/product_uuid", ""},
       {"sys/hypervisor/uuid", "ec2a1b2c-3d4e-5f60-7182-93a4b5c6d7e8\n"},
       {"etc/mtab",
        "overlay / overlay rw,relatime,lowerdir=/var/lib/l1:/var/lib/l2,upperdir=/u,workdir=/w "
        "0 0\n"}},
      {}},
     0,
     "39e7f9dc-ee52-3e54-535b-96afe9d0e520"},
    {"pseudo root device found through the partition link",
     {{{"etc/mtab", "rootfs / rootfs rw 0 0\n"}, {"dev/vdz", ""}, {"dev/sdb1", ""}},
      {{"dev/disk/by-uuid/aaaa-other", "../../sdb1"},
       {"dev/disk/by-partuuid/5e2a-01", "../../vdz"}},
      true},
     0,
     "de3d9d4b-a09c-d3b8-4045-10217e563dde"},
    {"machine id bytes with their line end, asset tag as hardware id",
     {{{"sys/devices/virtual/dmi/id/board_asset_tag", "  Asset-1234 \n"},
       {"etc/mtab", "/dev/missing / ext4 rw 0 0\n"},
       {"proc/mounts", "overlay / overlay ignored 0 0\n"},
       {"dev/vdz", ""},
       {"etc/machine-id", "8f14e45fceea167a5a36dedd4bea2543\n"}},
      {},
      true},
     0,
     "c2ce8bb0-31ee-a3e4-c923-2d4e3f9e51a3"},
    {"empty machine id as the last resort",
     {{{"etc/mtab", "/dev/missing / ext4 rw 0 0\n"}, {"etc/machine-id", ""}}, {}},
     StatusCode::InvalidConfiguration,
     ""},
    {"no mount table",
     {{{"etc/machine-id", "8f14e45fceea167a5a36dedd4bea2543\n"}}, {}},
     StatusCode::NotFound,
     ""},
};

// Also with a place for a kept id, as the service sets one: a host that identifies itself keeps
// its identifier, and only the host without any identifier gets the kept id.
TEST_F(SystemIdentifier, ByteExactOnHostTrees) {
  for (const bool withKeptId : {false, true}) {
    TempDir state;
    const std::string kept = state.Path() + "/host-id";
    KeptHostId::SetPath(withKeptId ? kept : "");
    for (const IdentifierCase& c : kIdentifierCases) {
      SCOPED_TRACE(std::string(c.name) + (withKeptId ? ", with a kept id" : ""));
      TempDir root;
      HostPaths::SetRoot(root.Path());
      Build(root, c.tree);
      // An empty machine id identifies nothing; without a mount table the service cannot run.
      const bool keptIdServes = withKeptId && c.status == StatusCode::InvalidConfiguration;
      UnicodeString identifier;
      ASSERT_EQ(System::GenerateSystemUuid(identifier), keptIdServes ? 0 : c.status);
      EXPECT_EQ(std::filesystem::exists(kept), keptIdServes);
      std::filesystem::remove(kept);
      if (c.status != 0) continue;
      EXPECT_STREQ(identifier.GetUtf8(false), c.identifier);
      UnicodeString again;
      ASSERT_EQ(System::GenerateSystemUuid(again), 0);
      EXPECT_STREQ(again.GetUtf8(false), c.identifier);
    }
  }
  KeptHostId::SetPath("");
}

TEST_F(SystemIdentifier, DeviceLinkLookup) {
  Build(root_, {{{"dev/vdz", ""}, {"dev/other", ""}},
                {{"links/dangling", "../dev/gone"},
                 {"links/other", "../dev/other"},
                 {"links/root-uuid", "../dev/vdz"}}});
  struct stat device;
  ASSERT_EQ(stat((root_.Path() + "/dev/vdz").c_str(), &device), 0);
  std::string name;
  ASSERT_EQ(SystemLib::FindDeviceLink(root_.Path() + "/links", device, name), 0);
  EXPECT_EQ(name, "root-uuid");
  ASSERT_EQ(stat((root_.Path() + "/links").c_str(), &device), 0);
  EXPECT_EQ(SystemLib::FindDeviceLink(root_.Path() + "/links", device, name), StatusCode::NotFound);
  EXPECT_EQ(SystemLib::FindDeviceLink("", device, name), StatusCode::InvalidParameter);
  EXPECT_EQ(SystemLib::FindDeviceLink(root_.Path() + "/none", device, name),
            StatusCode::InvalidParameter);
}

std::mutex linesLock;
std::vector<std::string> lines;

void CaptureSystemIdLog(int32_t, const char*, int32_t, const char* format, va_list args) {
  char line[4096];
  vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> hold(linesLock);
  lines.emplace_back(line);
}

TEST_F(SystemIdentifier, NothingIdentifyingIsLogged) {
  const IdentifierCase& withHardware = kIdentifierCases[0];
  Build(root_, withHardware.tree);
  lines.clear();
  for (int level = 0; level < kLogLevelCount; ++level) Log::AddHandler(level, CaptureSystemIdLog);
  UnicodeString identifier;
  StatusCode status = System::GenerateSystemUuid(identifier);
  Buffer key, vector;
  StatusCode keyStatus = System::DeriveHostKey(key, vector);
  // The machine id path as well.
  TempDir other;
  Build(other, {{{"etc/mtab", "/dev/missing / ext4 rw 0 0\n"},
                 {"etc/machine-id", "8f14e45fceea167a5a36dedd4bea2543\n"}},
                {}});
  HostPaths::SetRoot(other.Path());
  UnicodeString fromMachineId;
  StatusCode machineIdStatus = System::GenerateSystemUuid(fromMachineId);
  for (int level = 0; level < kLogLevelCount; ++level) Log::RemoveHandler(level, CaptureSystemIdLog);

  ASSERT_EQ(status, 0);
  ASSERT_EQ(keyStatus, 0);
  ASSERT_EQ(machineIdStatus, 0);
  ASSERT_FALSE(lines.empty());
  const std::string secrets[] = {identifier.GetUtf8(false), fromMachineId.GetUtf8(false),
                                 "4C4C4544", "0f3b6c1e", "8f14e45f"};
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

std::string Hex(const Buffer& buffer) {
  std::string hex;
  char digits[3];
  for (size_t i = 0; i < buffer.GetSize(); ++i) {
    snprintf(digits, sizeof(digits), "%02x", buffer.GetData()[i]);
    hex += digits;
  }
  return hex;
}

TEST_F(SystemIdentifier, HostKeyFromIdentifierAndInput) {
  Build(root_, kIdentifierCases[0].tree);
  Buffer input;
  for (uint8_t i = 0; i < 64; ++i) input.Append(&i, 1);
  Buffer key, vector;
  ASSERT_EQ(System::DeriveHostKey(input, key, vector), 0);
  EXPECT_EQ(Hex(key), "7638aec539ae93622a1fc30679cf719f1c2dc156fb208053a9d06018f86df493");
  EXPECT_EQ(Hex(vector), "5738c77814f4202e75307c4c8fc98a22");

  // The configured input starts as the built-in default and can be replaced.
  EXPECT_EQ(Hex(System::GetHostKeyInput()), Hex(System::DefaultHostKeyInput()));
  ASSERT_EQ(System::DeriveHostKey(key, vector), 0);
  EXPECT_EQ(Hex(key), "cd648c4540f8f4cd8475a378e3e715dc56e0b27e81eae446f6a2339767e76e21");
  EXPECT_EQ(Hex(vector), "fb6cb2d2aa73a8db156ac176627ca84c");
  System::SetHostKeyInput(input);
  ASSERT_EQ(System::DeriveHostKey(key, vector), 0);
  EXPECT_EQ(Hex(key), "7638aec539ae93622a1fc30679cf719f1c2dc156fb208053a9d06018f86df493");
  System::SetHostKeyInput(System::DefaultHostKeyInput());

  // No identifier, no key.
  HostPaths::SetRoot(root_.Path() + "/nothing-here");
  Buffer untouched("kept");
  EXPECT_NE(System::DeriveHostKey(input, untouched, vector), 0);
  EXPECT_EQ(untouched.GetSize(), 4u);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Identifier() {
  UnicodeString identifier;
  if (System::GenerateSystemUuid(identifier) != 0) return "";
  return identifier.GetUtf8(false);
}

// A host where neither the root device nor the machine id tells it apart, with a state folder
// of its own for the kept id.
class KeptHostIdentifier : public SystemIdentifier {
 protected:
  void SetUp() override {
    SystemIdentifier::SetUp();
    Build(root_, {{{"etc/mtab", "/dev/missing / ext4 rw 0 0\n"}}, {}});
    kept_ = state_.Path() + "/host-id";
    KeptHostId::SetPath(kept_);
  }
  void TearDown() override {
    KeptHostId::SetPath("");
    SystemIdentifier::TearDown();
  }
  std::vector<std::string> Logged(const std::function<void()>& run) {
    lines.clear();
    for (int level = 0; level < kLogLevelCount; ++level) Log::AddHandler(level, CaptureSystemIdLog);
    run();
    for (int level = 0; level < kLogLevelCount; ++level) Log::RemoveHandler(level, CaptureSystemIdLog);
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      if (line.find("host id") != std::string::npos) kept.push_back(line);
    }
    return kept;
  }
  TempDir state_;
  std::string kept_;
};

TEST_F(KeptHostIdentifier, IsMadeOnceAndKeptAcrossRestarts) {
  std::string first;
  const std::vector<std::string> made = Logged([&] {
    first = Identifier();
    EXPECT_EQ(Identifier(), first);
  });
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find("made a host id of its own in " + kept_), std::string::npos) << made[0];

  struct stat info;
  ASSERT_EQ(lstat(kept_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  const std::string id = ReadAll(kept_);
  ASSERT_EQ(id.size(), 33u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(id.back(), '\n');
  EXPECT_EQ(std::filesystem::directory_iterator(state_.Path())->path(), kept_)
      << "only the id is left in the folder";

  // The kept id stands where the machine id would: the same bytes give the same identifier.
  TempDir withMachineId;
  Build(withMachineId, {{{"etc/mtab", "/dev/missing / ext4 rw 0 0\n"}, {"etc/machine-id", id}}, {}});
  HostPaths::SetRoot(withMachineId.Path());
  EXPECT_EQ(Identifier(), first);
  HostPaths::SetRoot(root_.Path());

  // A restart reads the same file again and says so once.
  KeptHostId::SetPath(kept_);
  const std::vector<std::string> reused = Logged([&] {
    EXPECT_EQ(Identifier(), first);
    EXPECT_EQ(Identifier(), first);
  });
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_NE(reused[0].find("using the host id kept in " + kept_), std::string::npos) << reused[0];
  EXPECT_EQ(ReadAll(kept_), id);
  struct stat again;
  ASSERT_EQ(lstat(kept_.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, info.st_ino);

  // Made at random, not from the host: another one gives another identifier.
  ASSERT_EQ(unlink(kept_.c_str()), 0);
  const std::string other = Identifier();
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, first);
}

TEST_F(KeptHostIdentifier, AFileTheServiceDidNotMakeIsRefusedAndLeftAlone) {
  const std::string valid = "0123456789abcdef0123456789abcdef\n";
  const std::string elsewhere = state_.Path() + "/elsewhere";
  const auto put = [](const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
  };
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a symbolic link to a valid id",
       [&] {
         put(elsewhere, valid, 0600);
         std::filesystem::create_symlink(elsewhere, kept_);
       }},
      {"readable by others", [&] { put(kept_, valid, 0644); }},
      {"upper-case digits", [&] { put(kept_, "0123456789ABCDEF0123456789ABCDEF\n", 0600); }},
      {"no line end", [&] { put(kept_, valid.substr(0, 32), 0600); }},
      {"longer", [&] { put(kept_, valid + "0", 0600); }},
      {"empty", [&] { put(kept_, "", 0600); }},
      {"a folder", [&] { std::filesystem::create_directory(kept_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kept_);
    std::filesystem::remove(elsewhere);
    c.plant();
    const bool folder = std::filesystem::is_directory(kept_);
    const std::string before = folder ? "" : ReadAll(kept_);
    UnicodeString identifier;
    // The failure of the missing machine id stands.
    EXPECT_EQ(System::GenerateSystemUuid(identifier), StatusCode::ExternalFailure);
    EXPECT_EQ(std::filesystem::is_directory(kept_), folder);
    if (!folder) {
      EXPECT_EQ(ReadAll(kept_), before);
    }
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(ReadAll(elsewhere), valid);
    }
  }
  std::filesystem::remove_all(kept_);
}

// Services started at once in separate processes, each making the id, keep the first one made.
TEST_F(KeptHostIdentifier, ServicesStartingTogetherKeepOneId) {
  constexpr int kStarts = 8;
  int pipes[kStarts][2];
  pid_t children[kStarts];
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      KeptHostId::SetPath(kept_);
      std::string id;
      const bool got = KeptHostId::Get(id) == 0 &&
                       write(pipes[i][1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
      _exit(got ? 0 : 1);
    }
    close(pipes[i][1]);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < kStarts; ++i) {
    char text[64];
    const ssize_t length = read(pipes[i][0], text, sizeof text);
    close(pipes[i][0]);
    int status = 0;
    waitpid(children[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ids.emplace_back(text, length > 0 ? static_cast<size_t>(length) : 0);
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ReadAll(kept_));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(state_.Path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(SystemIdentifierHere, StableOnThisMachine) {
  UnicodeString first, second;
  const StatusCode status = System::GenerateSystemUuid(first);
  std::error_code error;
  const auto machineIdSize = std::filesystem::file_size("/etc/machine-id", error);
  if (status != 0 && (error || machineIdSize == 0)) {
    GTEST_SKIP() << "nothing identifies this root: no root device link and no /etc/machine-id "
                    "(a bare chroot; an installed system has one)";
  }
  ASSERT_EQ(status, 0);
  ASSERT_EQ(System::GenerateSystemUuid(second), 0);
  std::string text = first.GetUtf8(false);
  EXPECT_EQ(text, second.GetUtf8(false));
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? text[i] == '-' : isxdigit(text[i]) && !isupper(text[i])) << text;
  }
  Buffer key, vector, key2, vector2;
  ASSERT_EQ(System::DeriveHostKey(key, vector), 0);
  ASSERT_EQ(System::DeriveHostKey(key2, vector2), 0);
  EXPECT_EQ(key.GetSize(), 32u);
  EXPECT_EQ(vector.GetSize(), 16u);
  EXPECT_EQ(Hex(key), Hex(key2));
  EXPECT_EQ(Hex(vector), Hex(vector2));
}

}  // namespace
