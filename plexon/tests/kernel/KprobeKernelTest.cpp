// The kprobe back end on the running kernel, in a child with its own mount namespace and a
// tracefs mounted there: the group leaders on sched_process_exec and the open that this kernel
// refuses.
#include "be_kprobe.h"

#include "PlexonTestQueue.h"
#include "kernel/PrivateNamespace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

using plexon_test::OpenFds;

const char *kTracefs = "/sys/kernel/tracing";

std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

void InTracefsNamespace(const std::function<void()> &body) {
  plexon_test::InPrivateNamespace(body, true);
}

TEST(KprobeKernel, OpenFailsAndLeavesTracefsAsItWas) {
  InTracefsNamespace([] {
    std::string events = std::string(kTracefs) + "/kprobe_events";
    struct stat st;
    if (stat(events.c_str(), &st) == 0) {
      ADD_FAILURE() << "this kernel has kprobe events; the open is not expected to fail";
      return;
    }
    auto before = Listing(std::string(kTracefs) + "/events");
    int fds = OpenFds();
    EXPECT_EQ(plexon_test::OpenError(PLEXON_QF_KPROBE), ENOENT);
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(Listing(std::string(kTracefs) + "/events"), before);
    EXPECT_NE(stat(events.c_str(), &st), 0);
  });
}

TEST(KprobeKernel, GroupLeadersTurnExecSamplesIntoExecEvents) {
  InTracefsNamespace([] {
    int fds = OpenFds();
    plexon_queue q{};
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.flags = PLEXON_QF_KPROBE;
    if (queue_open_with(&q, &attr, kprobe_queue_open_leaders) != 0) {
      ADD_FAILURE() << "open: " << strerror(errno);
      return;
    }
    auto *b = static_cast<kprobe_backend *>(q.backend);
    EXPECT_EQ(b->n_leaders, static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(q.stats.backend, static_cast<uint32_t>(PLEXON_QF_KPROBE));

    pid_t child = fork();
    if (child == 0) {
      execl("/bin/true", "true", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    raw_event *found = nullptr;
    for (int round = 0; round < 50 && found == nullptr; round++) {
      plexon_queue_populate(&q);
      for (plexon_tree_link *l = tree_min(&q.raw_event_by_time); l != nullptr; l = tree_next(l)) {
        raw_event *r = PLEXON_CONTAINER_OF(l, raw_event, by_time);
        if (r->type == RAW_EXEC && r->pid == static_cast<uint32_t>(child))
          found = r;
      }
      if (found == nullptr)
        usleep(20000);
    }
    if (found == nullptr) {
      ADD_FAILURE() << "no exec sample of the child";
    } else {
      EXPECT_STREQ(found->u.exec.filename, "/bin/true");
      uint64_t boot = plexon_clock_ns(CLOCK_BOOTTIME);
      EXPECT_LE(found->time, boot);  // boot-time clock, not the monotonic one
      EXPECT_GT(found->time + 5000000000ull, boot);
    }
    plexon_queue_close(&q);
    EXPECT_EQ(OpenFds(), fds);
  });
}

}  // namespace
