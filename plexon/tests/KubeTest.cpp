#include "PlexonTestQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

namespace plexon_test {
namespace {

const char kNode[] =
    R"({"kind":"Node","metadata":{"name":"n1","uid":"nu","labels":{)"
    R"("topology.kubernetes.io/zone":"z1","failure-domain.beta.kubernetes.io/region":"r1"}},)"
    R"("spec":{"providerID":"gce://proj-1/zone/vm"}})";

std::string Node(const std::string &name, const std::string &provider) {
  return R"({"kind":"Node","metadata":{"name":")" + name + R"(","uid":"u"},"spec":{"providerID":")" +
         provider + R"("}})";
}

std::string Status(const std::string &name, const std::string &id, const std::string &image,
                   const std::string &image_id, const char *state = "running") {
  return R"({"name":")" + name + R"(","image":")" + image + R"(","imageID":")" + image_id +
         R"(","containerID":")" + id + R"(","state":{")" + state + R"(":{}}})";
}

std::string Pod(const std::string &uid, const std::string &phase, const std::string &labels,
                const std::string &statuses, const std::string &extra_metadata = "") {
  std::string s = R"({"kind":"Pod","metadata":{"name":"web","namespace":"ns","uid":")" + uid +
                  R"(","labels":)" + labels + extra_metadata + R"(},"spec":{"containers":[]},)" +
                  R"("status":{"phase":")" + phase + R"(","podIPs":[{"ip":"bad"},)" +
                  R"({"ip":"10.1.2.3"},{"ip":"fd00::1"}])";
  if (!statuses.empty())
    s += R"(,"containerStatuses":[)" + statuses + "]";
  return s + "}}";
}

std::string Frame(const std::string &json) {
  uint32_t len = static_cast<uint32_t>(json.size());
  return std::string(reinterpret_cast<const char *>(&len), 4) + json;
}

uint64_t fake_now;
uint64_t FakeClock() {
  fake_now += 500 * kMs;
  return fake_now;
}

class KubeTest : public TestQueue {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    kube_prime_clock = FakeClock;
  }

  void TearDown() override {
    TestQueue::TearDown();
    kube_prime_clock = nullptr;
    close(fds_[0]);
    if (fds_[1] != -1)
      close(fds_[1]);
  }

  void Write(const std::string &bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void Send(const std::string &json) { Write(Frame(json)); }

  int TryOpen() {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.kubefd = fds_[0];
    int rc = plexon_test_queue_open(&q_, &attr);
    if (rc == 0) {
      open_ = true;
      SetTime(base_);
    }
    return rc;
  }

  void OpenKube() {
    Send(kNode);
    ASSERT_EQ(TryOpen(), 0) << strerror(errno);
  }

  // Reads whatever the pipe holds, as after a reported readiness.
  void Read() {
    q_.pkube->readable = 1;
    kube_read_events(&q_, base_);
  }

  plexon_container *Container(const char *id) { return plexon_container_lookup(&q_, id); }

  int fds_[2] = {-1, -1};
};

TEST_F(KubeTest, NodeFactsComeFromTheFirstNodeOnly) {
  Send(kNode);
  Send(Node("n2", "aws:///us-east-1a/i-1"));
  Send(R"({"kind":"GcpMeta","instance":{"attributes":{"cluster-name":"c1","cluster-uid":"cu"}},)"
       R"("project":{"numericProjectId":1234567890123}})");
  Send(R"({"kind":"ClusterVersion","version":"v1.29"})");
  Send(R"({"kind":"Secret"})");
  Send(R"({"no":"kind"})");
  Send("not json");
  ASSERT_EQ(TryOpen(), 0) << strerror(errno);
  const plexon_kube *k = q_.pkube;
  struct {
    const char *what;
    const char *got;
    const char *want;
  } facts[] = {
      {"node_name", k->node_name, "n1"},       {"node_uid", k->node_uid, "nu"},
      {"zone", k->zone, "z1"},                 {"region", k->region, "r1"},
      {"provider", k->cloud_provider, "gcp"},  {"project", k->cloud_project, "proj-1"},
      {"cluster", k->cluster_name, "c1"},      {"cluster uid", k->cluster_uid, "cu"},
      {"project id", k->numeric_project_id, "1234567890123"},
      {"version", k->cluster_version, "v1.29"},
  };
  for (const auto &f : facts) {
    SCOPED_TRACE(f.what);
    ASSERT_NE(f.got, nullptr);
    EXPECT_STREQ(f.got, f.want);
  }
}

TEST_F(KubeTest, ProviderIdGivesProviderAndProject) {
  struct Case {
    const char *provider_id;
    const char *provider;
    const char *project;
  } cases[] = {
      {"gce://proj-1/zone/vm", "gcp", "proj-1"},
      {"aws:///us-east-1a/i-1", "aws", ""},
      {"azure://only", "azure", nullptr},
      {"no-scheme", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.provider_id);
    Send(Node("n", c.provider_id));
    ASSERT_EQ(TryOpen(), 0);
    const plexon_kube *k = q_.pkube;
    EXPECT_EQ(k->cloud_provider != nullptr ? std::string(k->cloud_provider) : "<null>",
              c.provider != nullptr ? c.provider : "<null>");
    EXPECT_EQ(k->cloud_project != nullptr ? std::string(k->cloud_project) : "<null>",
              c.project != nullptr ? c.project : "<null>");
    plexon_queue_close(&q_);
    open_ = false;
  }
}

TEST_F(KubeTest, OpenFailsWithoutANodeWithinThePrimingTime) {
  Send(Pod("p1", "Running", "{}", Status("c", "docker://abc", "a/b:1", "x/b@h")));
  errno = 0;
  EXPECT_EQ(TryOpen(), -1);
  EXPECT_EQ(errno, EREMOTEIO);
  EXPECT_EQ(q_.pkube, nullptr);
  EXPECT_EQ(q_.pods.root, nullptr);
  EXPECT_NE(fcntl(fds_[0], F_GETFD), -1) << "the pipe belongs to the caller";
}

TEST_F(KubeTest, PodsLabelsAddressesAndContainers) {
  OpenKube();
  Send(Pod("p0", "Pending", "{}", ""));
  Read();
  EXPECT_EQ(plexon_pod_lookup(&q_, "p0"), nullptr) << "a pod without container statuses";

  Send(Pod("p1", "Running", R"({"a":"1","b":"2","n":5})",
           Status("app", "docker://abc", "library/app:1.2", "docker.io/library/app@sha256:ff") +
               "," + Status("side", "docker://def", "app:1.2", "sha256:ff") + "," +
               R"({"name":"wait","image":"i","imageID":"j","state":{"waiting":{}}},)" +
               R"({"image":"i","imageID":"j","containerID":"docker://noname","state":{"running":{}}})"));
  Read();
  plexon_pod *pod = plexon_pod_lookup(&q_, "p1");
  ASSERT_NE(pod, nullptr);
  EXPECT_STREQ(pod->name, "web");
  EXPECT_STREQ(pod->pod_namespace, "ns");
  EXPECT_STREQ(pod->phase, "Running");
  EXPECT_STREQ(pod->addr4.text, "10.1.2.3");
  EXPECT_STREQ(pod->addr6.text, "fd00::1");

  plexon_container *app = Container("docker://abc");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->pod, pod);
  EXPECT_STREQ(app->name, "app");
  EXPECT_STREQ(app->image, "library/app:1.2");
  EXPECT_STREQ(app->image_name, "app");
  EXPECT_STREQ(app->image_tag, "1.2");
  EXPECT_STREQ(app->image_hash, "sha256:ff");
  plexon_container *side = Container("docker://def");
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->image_name, nullptr) << "no '/' in the image";
  EXPECT_EQ(side->image_tag, nullptr);
  EXPECT_EQ(side->image_hash, nullptr);
  EXPECT_EQ(Container("docker://noname"), nullptr) << "a status without a name is skipped";

  // Labels are replaced as a whole; phases are replaced, names are kept.
  Send(Pod("p1", "Running", R"({"a":"3"})", Status("app", "docker://abc", "x", "y")));
  Read();
  std::string labels;
  for (plexon_tree_link *l = tree_min(&pod->labels); l != nullptr; l = tree_next(l)) {
    plexon_pod_label *label = PLEXON_CONTAINER_OF(l, plexon_pod_label, link);
    labels += std::string(label->key) + "=" + label->value + ";";
  }
  EXPECT_EQ(labels, "a=3;");
  EXPECT_STREQ(app->image, "library/app:1.2") << "image fields are set once";

  // A container already in another pod stays where it is.
  Send(Pod("p2", "Running", "{}", Status("app", "docker://abc", "x", "y")));
  Read();
  ASSERT_NE(plexon_pod_lookup(&q_, "p2"), nullptr);
  EXPECT_EQ(app->pod, pod);
}

TEST_F(KubeTest, DeletionCollectsSucceededPodsAfterTheGraceTime) {
  OpenKube();
  Send(Pod("p1", "Running", "{}", Status("app", "docker://abc", "a/b:1", "x/b@h")));
  Read();
  const std::string deleted = R"(,"deletionTimestamp":"2024-01-01T00:00:00Z")";
  Send(Pod("p1", "Running", "{}", "", deleted));
  Read();
  gc_collect(&q_, base_ + 100000 * kMs);
  ASSERT_NE(plexon_pod_lookup(&q_, "p1"), nullptr) << "a running pod is not deleted";

  Send(Pod("p1", "Succeeded", "{}", "", deleted));
  Read();
  gc_collect(&q_, base_ + 3999 * kMs);
  ASSERT_NE(plexon_pod_lookup(&q_, "p1"), nullptr) << "kept for the grace time";
  gc_collect(&q_, base_ + 4000 * kMs);
  EXPECT_EQ(plexon_pod_lookup(&q_, "p1"), nullptr);
  EXPECT_EQ(Container("docker://abc"), nullptr);
}

TEST_F(KubeTest, ProcessesLinkToTheirContainers) {
  OpenKube();
  Send(Pod("p1", "Running", "{}", Status("app", "docker://abc", "a/b:1", "x/b@h")));
  Read();

  plexon_process *cached = process_cache_get(&q_, kPid, 1);
  ASSERT_NE(cached, nullptr);
  process_set_cgroup(cached, strdup("/system.slice/docker-abc.scope"));
  ASSERT_EQ(plexon_process_lookup(&q_, kPid), cached);
  ASSERT_NE(cached->container, nullptr);
  EXPECT_STREQ(cached->container->pod->name, "web");

  raw_event *fork = Fork(kPid + 1, 1, base_ + 1 * kMs);
  fork->u.task.cgroup = strdup("/kubepods/docker-abc.scope");
  Inject(fork);
  SetTime(base_ + 2000 * kMs);
  plexon_event *ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->process, nullptr);
  EXPECT_EQ(ev->process->container, cached->container) << "an event's process is linked";

  // Deleting the container unlinks both processes; a new cgroup unlinks one.
  plexon_container *c = cached->container;
  process_set_cgroup(cached, strdup("/user.slice"));
  EXPECT_EQ(cached->container, nullptr);
  EXPECT_EQ(c->processes.first, ev->process);
  container_delete(&q_, c);
  EXPECT_EQ(plexon_process_lookup(&q_, kPid + 1)->container, nullptr);
}

TEST_F(KubeTest, MessagesSplitOverReadsAreParsedOnceComplete) {
  OpenKube();
  std::string frame = Frame(Pod("p1", "Running", "{}", Status("a", "docker://a", "x", "y")));
  Write(frame.substr(0, 2));
  Read();
  Write(frame.substr(2, 40));
  Read();
  EXPECT_EQ(plexon_pod_lookup(&q_, "p1"), nullptr);
  EXPECT_EQ(q_.pkube->consumed, 0u);
  EXPECT_EQ(q_.pkube->fill, 42u);
  Write(frame.substr(42));
  Read();
  EXPECT_NE(plexon_pod_lookup(&q_, "p1"), nullptr);
  EXPECT_EQ(q_.pkube->fill, 0u);
}

TEST_F(KubeTest, MessageLengthIsBoundedByTheBuffer) {
  OpenKube();
  std::string json = R"({"kind":"ClusterVersion","version":"big"})";
  json.resize(4194300, ' ');
  std::string frame = Frame(json);
  std::thread writer([&] { Write(frame); });
  for (int i = 0; i < 100000 && q_.pkube->cluster_version == nullptr && q_.pkube->fd != -1; i++) {
    Read();
    if (q_.pkube->cluster_version == nullptr)
      usleep(100);
  }
  writer.join();
  ASSERT_NE(q_.pkube->cluster_version, nullptr) << "4,194,300 bytes fit";
  EXPECT_STREQ(q_.pkube->cluster_version, "big");

  uint32_t too_long = 4194301;
  Write(std::string(reinterpret_cast<const char *>(&too_long), 4));
  Read();
  EXPECT_EQ(q_.pkube->fd, -1) << "an oversized message stops the state";
  Send(R"({"kind":"ClusterVersion","version":"later"})");
  Read();
  EXPECT_STREQ(q_.pkube->cluster_version, "big");
}

TEST_F(KubeTest, EndOfFileStopsTheState) {
  OpenKube();
  close(fds_[1]);
  fds_[1] = -1;
  Read();
  EXPECT_EQ(q_.pkube->fd, -1);
}

TEST(KubeTalkerTest, NeverRunsAHelperFoundThroughThePath) {
  pid_t pid = 0;
  errno = 0;
  EXPECT_EQ(plexon_start_kube_talker(nullptr, &pid), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(pid, -1);

  for (const char *dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin",
                          "/bin"}) {
    if (access((std::string(dir) + "/plexon-kube-talker").c_str(), X_OK) == 0)
      GTEST_SKIP() << "a real plexon-kube-talker is installed in " << dir;
  }
  char dir[] = "/tmp/plexon-path-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string helper = std::string(dir) + "/plexon-kube-talker";
  std::string marker = std::string(dir) + "/ran";
  FILE *f = fopen(helper.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\ntouch %s\necho planted\n", marker.c_str());
  fclose(f);
  chmod(helper.c_str(), 0755);
  std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (std::string(dir) + ":" + old_path).c_str(), 1);

  int fd = plexon_start_kube_talker("/nonexistent/kubeconfig", &pid);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_GE(fd, 0);
  ASSERT_GT(pid, 0);
  char buf[16];
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 0) << "nothing wrote to the pipe";
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the planted helper ran";
  unlink(marker.c_str());
  unlink(helper.c_str());
  rmdir(dir);
}

// Another thread holds stderr's lock across the fork: a child that logged through stdio would
// wait for it forever.
TEST(KubeTalkerTest, AFailedStartFromAThreadedCallerNeverWaitsOnLocks) {
  for (const char *dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin",
                          "/bin"}) {
    if (access((std::string(dir) + "/plexon-kube-talker").c_str(), X_OK) == 0)
      GTEST_SKIP() << "a real plexon-kube-talker is installed in " << dir;
  }
  plexon_set_verbosity(1);
  fflush(stderr);
  char log[] = "/tmp/plexon-kube-log-XXXXXX";
  const int logFd = mkstemp(log);
  ASSERT_GE(logFd, 0);
  const int savedStderr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(logFd, STDERR_FILENO), STDERR_FILENO);

  std::mutex m;
  std::condition_variable cv;
  bool locked = false, done = false;
  std::thread holder([&] {
    flockfile(stderr);
    {
      std::lock_guard<std::mutex> g(m);
      locked = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> u(m);
    cv.wait(u, [&] { return done; });
    funlockfile(stderr);
  });
  {
    std::unique_lock<std::mutex> u(m);
    cv.wait(u, [&] { return locked; });
  }
  pid_t pid = -1;
  const int fd = plexon_start_kube_talker("/nonexistent/kubeconfig", &pid);
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid > 0 && (waited = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (pid > 0 && waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  plexon_set_verbosity(0);

  ASSERT_GE(fd, 0);
  ASSERT_GT(pid, 0);
  close(fd);
  EXPECT_EQ(waited, pid) << "the child hung before exec";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = pread(logFd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) text.append(buf, n);
  close(logFd);
  unlink(log);
  EXPECT_NE(text.find("plexon_start_kube_talker: execlp plexon-kube-talker: errno 2\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace plexon_test
