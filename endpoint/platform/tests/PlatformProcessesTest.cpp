#include "PlatformProcesses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostPaths.h"
#include "support/SleepingChild.h"
#include "support/Sockets.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace PlatformProcesses;

constexpr uint32_t kScan = DetailBasic | DetailNames | DetailOwner | DetailDescriptors;

const ProcessInfo* Find(const std::vector<ProcessInfo>& list, int64_t pid) {
  for (const ProcessInfo& info : list)
    if (info.pid == pid) return &info;
  return nullptr;
}

const OpenDescriptor* FindFd(const ProcessInfo& info, int fd) {
  OpenDescriptor key;
  key.fd = static_cast<uint32_t>(fd);
  const auto found = info.openDescriptors.find(key);
  return found == info.openDescriptors.end() ? nullptr : &*found;
}

uint64_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The working folder, changed for as long as the object lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A fake /proc under a scratch folder, in force while the object lives.
class FakeProc {
 public:
  FakeProc() { HostPaths::SetRoot(dir_.Path()); }
  ~FakeProc() { HostPaths::SetRoot(""); }
  void Put(const std::string& relative, const std::string& content) {
    dir_.Write("proc/" + relative, content);
  }
  void Folder(const std::string& relative) { fs::create_directories(dir_.Path() + "/proc/" + relative); }

 private:
  TempDir dir_;
};

std::string StatLine(int pid, const std::string& comm, int ppid) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
         " 40 41 0 -1 4194304 0 0 0 0 5 6 0 0 20 -5 1 0 12345 1000000 100 18446744073709551615\n";
}

std::string StatusText(int pid) {
  return "Name:\tfake\nState:\tT (stopped)\nTgid:\t" + std::to_string(pid) + "\nPid:\t" +
         std::to_string(pid) +
         "\nPPid:\t7\nUid:\t1000\t1001\t1000\t1000\nGid:\t2000\t2001\t2000\t2000\nGroups:\t5 6\n"
         "CapPrm:\t0000000000000005\nCapEff:\t0000000000000001\n";
}

std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
}

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : "";
}

TEST(PlatformProcessesTest, OwnerNamesFromTheContextFirst) {
  QueryHandle handle = std::make_shared<ProcessQueryContext>();
  handle->userNamesLoaded = true;
  handle->userNames[getuid()] = "from-the-map";
  handle->groupNamesLoaded = true;
  ProcessInfo info;
  info.pid = getpid();
  ASSERT_EQ(GetProcessDetails(info, DetailBasic | DetailOwner, handle), StatusCode::Success);
  EXPECT_EQ(info.realUserName, "from-the-map");
  EXPECT_EQ(info.realGroupName, GroupName(getgid()));
  EXPECT_FALSE(info.realGroupName.empty());
  EXPECT_TRUE(handle->groupNames.empty());

  // Names are taken only for the parts the context has loaded.
  QueryHandle bare = std::make_shared<ProcessQueryContext>();
  bare->userNamesLoaded = bare->groupNamesLoaded = true;
  ProcessInfo plain;
  plain.pid = getpid();
  ASSERT_EQ(GetProcessDetails(plain, DetailBasic, bare), StatusCode::Success);
  EXPECT_TRUE(plain.realUserName.empty());
  EXPECT_EQ(plain.detailsRead, DetailBasic);
}

TEST(PlatformProcessesTest, ScanShowsThisProcessAndADeletedExecutable) {
  TempDir work;
  const std::string doomed = work.Path() + "/doomed-sleep";
  ASSERT_FALSE(SleepPath().empty());
  fs::copy_file(SleepPath(), doomed);
  fs::permissions(doomed, fs::perms::owner_all);
  struct stat doomedStat;
  ASSERT_EQ(stat(doomed.c_str(), &doomedStat), 0);
  SleepingChild child(doomed);
  ASSERT_TRUE(child.WaitUntilRunning());
  ASSERT_EQ(unlink(doomed.c_str()), 0);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int event = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  const int folder = open(work.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  LoopbackSockets sockets;
  const int listener4 = sockets.Listen(false);
  ASSERT_GE(listener4, 0);
  const int listener6 = sockets.Listen(true);

  const time_t before = time(nullptr);
  std::vector<ProcessInfo> list;
  {
    WorkingFolder inWork(work.Path());
    ASSERT_EQ(EnumerateProcesses(list, kScan), StatusCode::Success);
  }

  const ProcessInfo* self = Find(list, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->detailsRead, kScan);
  ASSERT_FALSE(self->arguments.empty());
  EXPECT_EQ(self->arguments[0], program_invocation_name);
  EXPECT_EQ(self->workingDirectory, fs::canonical(work.Path()).string());
  EXPECT_EQ(self->executablePath, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self->name, fs::path(self->executablePath).filename().string());
  EXPECT_EQ(self->parentPid, getppid());
  EXPECT_EQ(self->threadGroupId, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(self->processGroupId, getpgrp());
  EXPECT_EQ(self->sessionId, getsid(0));
  EXPECT_EQ(self->realUid, getuid());
  EXPECT_EQ(self->effectiveGid, getegid());
  EXPECT_EQ(self->realUserName, UserName(getuid()));
  EXPECT_EQ(self->effectiveUserName, UserName(geteuid()));
  EXPECT_EQ(self->realGroupName, GroupName(getgid()));
  EXPECT_EQ(self->effectiveGroupName, GroupName(getegid()));
  EXPECT_FALSE(self->realUserName.empty());
  EXPECT_LE(self->startTime, static_cast<uint64_t>(before));

  const struct {
    int fd;
    std::string kind;
    std::string description;
  } descriptors[] = {
      {pipeFds[0], "namedPipe", "pipe:[" + std::to_string(InodeOf(pipeFds[0])) + "]"},
      {pipeFds[1], "namedPipe", "pipe:[" + std::to_string(InodeOf(pipeFds[1])) + "]"},
      {event, "", "anon_inode:[eventfd]"},
      {devNull, "characterDevice", "(1,3) /dev/null"},
      {folder, "directory", fs::canonical(work.Path()).string()},
      {listener4, "socket",
       "LISTEN (ipv4,tcp) 127.0.0.1:" + std::to_string(LoopbackSockets::LocalPort(listener4)) +
           " <-> 0.0.0.0:0"},
  };
  for (const auto& d : descriptors) {
    const OpenDescriptor* found = FindFd(*self, d.fd);
    ASSERT_NE(found, nullptr) << d.fd;
    EXPECT_EQ(found->kind, d.kind) << d.fd;
    EXPECT_EQ(found->description, d.description) << d.fd;
  }
  if (listener6 >= 0) {
    const OpenDescriptor* found = FindFd(*self, listener6);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->description, "LISTEN (ipv6,tcp) [::1]:" +
                                      std::to_string(LoopbackSockets::LocalPort(listener6)) +
                                      " <-> [::]:0");
  }

  const ProcessInfo* gone = Find(list, child.Pid());
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->executablePath, doomed + " (deleted)");
  EXPECT_EQ(gone->name, "doomed-sleep");
  EXPECT_EQ(gone->executableInode, doomedStat.st_ino);
  EXPECT_EQ(gone->arguments, (std::vector<std::string>{"sleep", "600"}));
  EXPECT_EQ(gone->parentPid, getpid());
  EXPECT_GE(gone->startTime + 1, static_cast<uint64_t>(before) - 10);
  EXPECT_LE(gone->startTime, static_cast<uint64_t>(time(nullptr)));

  for (int fd : {pipeFds[0], pipeFds[1], event, devNull, folder}) close(fd);
}

TEST(PlatformProcessesTest, StartTimeOfAFreshChild) {
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  SleepingChild child;
  ASSERT_TRUE(child.WaitUntilRunning());
  const uint64_t after = static_cast<uint64_t>(time(nullptr));
  ProcessInfo info;
  info.pid = child.Pid();
  QueryHandle handle;
  ASSERT_EQ(GetProcessDetails(info, DetailBasic, handle), StatusCode::Success);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->ticksLoaded && handle->systemInfoLoaded);
  EXPECT_FALSE(handle->connectionsLoaded);
  EXPECT_GE(info.startTime + 1, before);
  EXPECT_LE(info.startTime, after);
  EXPECT_TRUE(info.state == 'S' || info.state == 'R') << info.state;
  EXPECT_TRUE(info.name.empty());
  EXPECT_TRUE(info.arguments.empty());
}

// The permission path's lighter request must read the very fields the full one gives, and
// leave out the reads it skips: the system's uptime, the working folder and the name check.
TEST(PlatformProcessesTest, StartAndProgramAloneMatchTheFullRead) {
  SleepingChild child;
  ASSERT_TRUE(child.WaitUntilRunning());
  ProcessInfo full;
  full.pid = child.Pid();
  QueryHandle fullHandle;
  ASSERT_EQ(GetProcessDetails(full, DetailBasic | DetailNames | DetailOwner, fullHandle),
            StatusCode::Success);
  ProcessInfo light;
  light.pid = child.Pid();
  QueryHandle lightHandle;
  ASSERT_EQ(GetProcessDetails(light, DetailStart | DetailProgram | DetailOwner, lightHandle),
            StatusCode::Success);
  EXPECT_EQ(light.detailsRead, DetailStart | DetailProgram | DetailOwner);
  EXPECT_EQ(light.parentPid, full.parentPid);
  EXPECT_EQ(light.processGroupId, full.processGroupId);
  EXPECT_EQ(light.sessionId, full.sessionId);
  EXPECT_EQ(light.startTime, full.startTime);
  EXPECT_EQ(light.startClockTicks, full.startClockTicks);
  EXPECT_EQ(light.command, full.command);
  EXPECT_EQ(light.executablePath, full.executablePath);
  EXPECT_EQ(light.arguments, full.arguments);
  EXPECT_EQ(light.realUid, full.realUid);
  EXPECT_EQ(light.realUserName, full.realUserName);
  EXPECT_FALSE(full.workingDirectory.empty());
  EXPECT_TRUE(light.workingDirectory.empty());
  EXPECT_TRUE(light.name.empty());
  EXPECT_EQ(light.executableInode, 0u);
  ASSERT_TRUE(lightHandle);
  EXPECT_TRUE(lightHandle->ticksLoaded);
  EXPECT_FALSE(lightHandle->systemInfoLoaded);

  // The same handle still serves a full request of another process afterwards.
  ProcessInfo self;
  self.pid = getpid();
  ASSERT_EQ(GetProcessDetails(self, DetailBasic, lightHandle), StatusCode::Success);
  EXPECT_TRUE(lightHandle->systemInfoLoaded);
  EXPECT_EQ(self.parentPid, static_cast<int64_t>(getppid()));
}

TEST(PlatformProcessesTest, KernelThreadHasNoExecutableOrArguments) {
  std::ifstream comm("/proc/2/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "kthreadd") GTEST_SKIP() << "no kthreadd in view";
  ProcessInfo info;
  info.pid = 2;
  QueryHandle handle;
  ASSERT_EQ(GetProcessDetails(info, DetailBasic | DetailNames, handle), StatusCode::Success);
  EXPECT_TRUE(info.executablePath.empty());
  EXPECT_EQ(info.arguments, (std::vector<std::string>{""}));
  EXPECT_EQ(info.command, "kthreadd");
  EXPECT_EQ(info.name, "kthreadd");
  EXPECT_EQ(info.executableInode, 0u);
}

TEST(PlatformProcessesTest, AMissingProcessFailsInTheStatStep) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  ProcessInfo info;
  info.pid = gone;
  QueryHandle handle;
  EXPECT_EQ(GetProcessDetails(info, kScan, handle), StatusCode::InvalidFile);
  EXPECT_EQ(info.detailsRead, 0u);
}

TEST(PlatformProcessesTest, FakeProcTree) {
  FakeProc proc;
  proc.Put("100/stat", StatLine(100, "fa) ke", 7));
  proc.Put("100/status", StatusText(100));
  proc.Put("100/cmdline", "");
  proc.Put("200/stat", StatLine(200, "no status", 100));
  proc.Put("200/cmdline", std::string("/usr/bin/tool\0-v\0", 16));
  proc.Folder("self");
  proc.Folder("0300");
  proc.Folder("4294967296");

  std::unordered_set<uint32_t> pids;
  ASSERT_EQ(ListPids(pids), StatusCode::Success);
  EXPECT_EQ(pids, (std::unordered_set<uint32_t>{100, 200}));

  std::vector<ProcessInfo> list(1);
  ASSERT_EQ(EnumerateProcesses(list, DetailBasic | DetailOwner), StatusCode::Success);
  ASSERT_EQ(list.size(), 2u);
  const ProcessInfo& full = list[1];
  EXPECT_EQ(full.pid, 100);
  EXPECT_EQ(full.detailsRead, DetailBasic | DetailOwner);
  EXPECT_EQ(full.parentPid, 7);
  EXPECT_EQ(full.processGroupId, 40);
  EXPECT_EQ(full.sessionId, 41);
  EXPECT_EQ(full.state, 'T');
  EXPECT_EQ(full.threadGroupId, 100u);
  EXPECT_EQ(full.permittedCapabilities, 5u);
  EXPECT_EQ(full.effectiveCapabilities, 1u);
  EXPECT_EQ(full.realUid, 1000u);
  EXPECT_EQ(full.effectiveUid, 1001u);
  EXPECT_EQ(full.realGid, 2000u);
  EXPECT_EQ(full.effectiveGid, 2001u);
  EXPECT_TRUE(full.command.empty());

  // The status step fails after the stat step has filled its members.
  ProcessInfo partial;
  partial.pid = 200;
  QueryHandle handle;
  EXPECT_EQ(GetProcessDetails(partial, DetailBasic, handle), StatusCode::InvalidFile);
  EXPECT_EQ(partial.parentPid, 100);
  EXPECT_EQ(partial.state, 'S');
  EXPECT_EQ(partial.detailsRead, 0u);

  // Names alone read no status file; the command is the text up to the last parenthesis.
  ASSERT_EQ(GetProcessDetails(partial, DetailNames, handle), StatusCode::Success);
  EXPECT_EQ(partial.command, "no status");
  EXPECT_EQ(partial.name, "tool");
  EXPECT_EQ(partial.arguments, (std::vector<std::string>{"/usr/bin/tool", "-v"}));
  EXPECT_EQ(partial.detailsRead, DetailNames);
  ProcessInfo odd;
  odd.pid = 100;
  ASSERT_EQ(GetProcessDetails(odd, DetailNames, handle), StatusCode::Success);
  EXPECT_EQ(odd.command, "fa) ke");
  EXPECT_EQ(odd.name, "fa) ke");
  EXPECT_EQ(odd.arguments, (std::vector<std::string>{""}));
}

TEST(PlatformProcessesTest, ArgumentFilesSplitAtNul) {
  TempDir dir;
  const struct {
    std::string bytes;
    std::vector<std::string> expected;
  } cases[] = {
      {std::string("a\0\0b\0", 5), {"a", "", "b"}},
      {std::string("abc\0de", 6), {"abc", "de"}},
      {"x", {"x"}},
      {"", {""}},
      {std::string("\0", 1), {""}},
      // Longer than the stack buffer: read again whole.
      {std::string(5000, 'q') + std::string("\0tail", 5), {std::string(5000, 'q'), "tail"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.Write("cmdline" + std::to_string(n++), c.bytes);
    std::vector<std::string> arguments = {"stale"};
    ASSERT_EQ(ReadCommandLine(path.c_str(), arguments), StatusCode::Success);
    EXPECT_EQ(arguments, c.expected);
  }
  std::vector<std::string> arguments = {"kept"};
  EXPECT_EQ(ReadCommandLine(nullptr, arguments), StatusCode::InvalidParameter);
  EXPECT_NE(ReadCommandLine((dir.Path() + "/missing").c_str(), arguments), StatusCode::Success);
  const std::string big = dir.Write("big", std::string(5 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(ReadCommandLine(big.c_str(), arguments), StatusCode::TooBig);
  EXPECT_EQ(arguments, (std::vector<std::string>{"kept"}));
}

TEST(PlatformProcessesTest, NamesFromPathsAndLinks) {
  TempDir dir;
  const std::string file = dir.Write("tool", "x");
  const struct {
    std::string path;
    bool check;
    StatusCode expected;
    std::string name;
  } cases[] = {
      {"", false, StatusCode::InvalidParameter, "untouched"},
      {file, true, StatusCode::Success, "tool"},
      {dir.Path() + "/gone", true, StatusCode::InvalidFile, "untouched"},
      {dir.Path() + "/gone", false, StatusCode::Success, "gone"},
      {"relative/name", false, StatusCode::Success, "name"},
  };
  for (const auto& c : cases) {
    std::string name = "untouched";
    EXPECT_EQ(GetNameFromPath(c.path, name, c.check), c.expected) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }

  std::string target = "stale";
  EXPECT_EQ(ReadLinkTarget(nullptr, target), StatusCode::InvalidParameter);
  EXPECT_EQ(ReadLinkTarget((dir.Path() + "/none").c_str(), target), StatusCode::Success);
  EXPECT_TRUE(target.empty());
  const std::string longTarget = "/" + std::string(300, 'l') + "/" + std::string(200, 'm');
  ASSERT_EQ(symlink(longTarget.c_str(), (dir.Path() + "/long").c_str()), 0);
  EXPECT_EQ(ReadLinkTarget((dir.Path() + "/long").c_str(), target), StatusCode::Success);
  EXPECT_EQ(target, longTarget);
}

TEST(PlatformProcessesTest, TicksBecomeNanosecondsWithoutOverflow) {
  const struct {
    uint64_t ticks;
    uint64_t perSecond;
    uint64_t expected;
  } cases[] = {
      {0, 100, 0},
      {150, 100, 1500000000},
      {7, 3, 2333333333},
      // Six years at 100 ticks a second: multiplying first would wrap.
      {18934560000ULL, 100, 189345600000000000ULL},
      {UINT64_MAX / 1000, 1000, UINT64_MAX / 1000 / 1000 * 1000000000 +
                                    UINT64_MAX / 1000 % 1000 * 1000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TicksToNanoseconds(c.ticks, c.perSecond), c.expected) << c.ticks;
}

NetworkConnection Row(int32_t family, int32_t protocol, const char* local, uint16_t localPort,
                      const char* remote, uint16_t remotePort, int32_t state, bool hasState) {
  NetworkConnection row;
  row.family = family;
  row.protocol = protocol;
  row.hasState = hasState;
  row.state = state;
  row.localPort = localPort;
  row.remotePort = remotePort;
  row.hasInode = true;
  if (family == FamilyIPv4) {
    inet_pton(AF_INET, local, row.localAddress);
    inet_pton(AF_INET, remote, row.remoteAddress);
  } else if (family == FamilyIPv6) {
    inet_pton(AF_INET6, local, row.localAddress);
    inet_pton(AF_INET6, remote, row.remoteAddress);
  } else if (local != nullptr) {
    memcpy(row.localAddress, local, strlen(local));
    memcpy(row.remoteAddress, local, strlen(local));
  }
  return row;
}

TEST(PlatformProcessesTest, SocketLines) {
  ProcessQueryContext context;
  context.connectionsLoaded = true;
  NetworkConnection abstractRow = Row(FamilyUnix, ProtocolStream, nullptr, 0, nullptr, 0,
                                      StateListen, true);
  memcpy(abstractRow.remoteAddress, "\0hidden", 7);
  const struct {
    NetworkConnection row;
    std::string line;
  } cases[] = {
      {Row(FamilyIPv4, ProtocolTcp, "192.0.2.10", 22, "198.51.100.7", 51812, StateEstablished,
           true),
       "ESTABLISHED (ipv4,tcp) 192.0.2.10:22 <-> 198.51.100.7:51812"},
      {Row(FamilyIPv6, ProtocolTcp, "::", 8080, "::", 0, StateListen, true),
       "LISTEN (ipv6,tcp) [::]:8080 <-> [::]:0"},
      {Row(FamilyIPv4, ProtocolUdp, "0.0.0.0", 68, "0.0.0.0", 0, 0, false),
       "UNKNOWN (ipv4,udp) 0.0.0.0:68 <-> 0.0.0.0:0"},
      {Row(FamilyIPv4, ProtocolRaw, "10.0.0.1", 5, "10.0.0.2", 6, StateConnecting, true),
       "UNKNOWN (ipv4,raw) 10.0.0.1:unknown <-> 10.0.0.2:unknown"},
      {Row(FamilyIPv6, ProtocolUdp, "2001:db8::1", 53, "fe80::1", 999, StateBound, true),
       "BOUND (ipv6,udp) [2001:db8::1]:53 <-> [fe80::1]:999"},
      {Row(FamilyUnix, ProtocolStream, "/run/example.sock", 0, nullptr, 0, StateListen, true),
       "LISTEN (unix,stream) /run/example.sock"},
      {Row(FamilyUnix, ProtocolDatagram, nullptr, 0, nullptr, 0, 0, true),
       "UNKNOWN (unix,datagram) unknown"},
      {abstractRow, "LISTEN (unix,stream) @hidden"},
      {Row(9, 42, nullptr, 1, nullptr, 2, StateIdle, true),
       "IDLE (unknown,unknown) unknown:unknown <-> unknown:unknown"},
  };
  uint64_t inode = 1;
  for (const auto& c : cases) context.connectionsByInode[inode++] = c.row;
  inode = 1;
  for (const auto& c : cases) EXPECT_EQ(DescribeSocket(&context, inode++), c.line);
  EXPECT_EQ(DescribeSocket(&context, 999), "");
  EXPECT_EQ(DescribeSocket(nullptr, 1), "");
  context.connectionsLoaded = false;
  EXPECT_EQ(DescribeSocket(&context, 1), "");
}

TEST(PlatformProcessesTest, DescriptorsAgainstAContextLoadedEarlier) {
  QueryHandle handle;
  ProcessInfo info;
  info.pid = getpid();
  ASSERT_EQ(GetProcessDetails(info, DetailDescriptors, handle), StatusCode::Success);
  EXPECT_EQ(info.detailsRead, DetailDescriptors);

  // A socket made after the context took its tables has no line.
  const int late = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(late, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(late, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  // An accepting abstract unix socket made before a fresh context has one.
  const int unixListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unixListener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "nvproc-test-" + std::to_string(getpid());
  memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(unixListener, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(listen(unixListener, 1), 0);

  ASSERT_EQ(GetProcessDetails(info, DetailDescriptors, handle), StatusCode::Success);
  const OpenDescriptor* found = FindFd(info, late);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, "socket");
  EXPECT_EQ(found->description, "");

  QueryHandle fresh;
  ASSERT_EQ(GetProcessDetails(info, DetailDescriptors, fresh), StatusCode::Success);
  found = FindFd(info, unixListener);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->description, "LISTEN (unix,stream) @" + name);
  EXPECT_EQ(FindFd(info, late)->description,
            "UNKNOWN (ipv4,udp) 127.0.0.1:" + std::to_string(LoopbackSockets::LocalPort(late)) +
                " <-> 0.0.0.0:0");

  // A descriptor folder that cannot be opened keeps the set of the last reading.
  const size_t count = info.openDescriptors.size();
  info.pid = INT_MAX;
  ReadOpenDescriptors(info, fresh.get());
  EXPECT_EQ(info.openDescriptors.size(), count);
  close(late);
  close(unixListener);
}

}  // namespace
