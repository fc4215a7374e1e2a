// Starts a program as the management agent would: a start-up message on its standard input,
// then the units of a JSON file (the JSON form of a CheckinExpected) on its check-in stream.
// With --bootstrap PATH the start-up message is also served on that Unix socket, where the
// endpoint looks for it; with --sign, each unit's "signed": {"data": {...}} object is signed
// with a key pair made at start, whose public key travels in the data as "signing_key"; with
// --sign-key PATH the pair is read from PATH (PEM), or made and kept there when PATH is missing,
// so that a service which stored the first configuration accepts the next run's; with
// --unnamed the signed data does not name the key (the service must go on checking with the one
// it holds); with
// --diagnostics, one component diagnostics request goes out on the Actions stream; with
// --actions FILE (which implies --sign), the custom actions of FILE are signed with the same key
// and sent on the Actions stream once the input unit reports itself healthy (see LoadActions);
// with --in-turn each one only once the one before it is answered. With --listen ADDRESS the
// agent listens there instead of on 127.0.0.1.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "FakeAgent.h"

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The kept key pair at path, or a new one written there owner-only; null when neither works.
EVP_PKEY* KeptSigningKey(const std::string& path) {
  if (FILE* in = fopen(path.c_str(), "r")) {
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    fclose(in);
    if (key == nullptr) std::cerr << "fake-agent: " << path << " holds no private key\n";
    return key;
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return nullptr;
  const std::string partial = path + ".partial";
  const mode_t mask = umask(077);
  FILE* out = fopen(partial.c_str(), "w");
  umask(mask);
  bool ok = out != nullptr && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (out != nullptr) ok = fclose(out) == 0 && ok;
  if (!ok || rename(partial.c_str(), path.c_str()) != 0) {
    std::cerr << "fake-agent: cannot keep the signing key at " << path << "\n";
    unlink(partial.c_str());
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// The public half of key as Base64 DER, the form the configuration names it in.
std::string PublicKeyText(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key, &der);
  if (derLength <= 0) return {};
  const std::string text = Base64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derLength)));
  OPENSSL_free(der);
  return text;
}

// Replaces the "data" object of a "signed" block by its Base64 JSON text and the signature of
// that text, with signingKey added to the data first when it is not empty.
bool SignBlock(google::protobuf::Struct& signedBlock, EVP_PKEY* key, const std::string& signingKey) {
  auto& block = *signedBlock.mutable_fields();
  if (!block["data"].has_struct_value()) return true;
  google::protobuf::Struct data = block["data"].struct_value();
  if (!signingKey.empty()) (*data.mutable_fields())["signing_key"].set_string_value(signingKey);
  std::string json;
  bool ok = google::protobuf::util::MessageToJsonString(data, &json).ok();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
  ok = ok && context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestSign(context, nullptr, &length, bytes, json.size()) == 1;
  std::string signature(length, '\0');
  ok = ok && EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, json.size()) == 1;
  EVP_MD_CTX_free(context);
  signature.resize(length);
  block["data"].set_string_value(Base64(json));
  block["signature"].set_string_value(Base64(signature));
  return ok;
}

// Signs each unit's "signed": {"data": {...}}, naming the key in the data unless unnamed.
bool SignUnits(proto::CheckinExpected& expected, EVP_PKEY* key, bool unnamed) {
  const std::string publicKey = PublicKeyText(key);
  bool ok = !publicKey.empty();
  for (auto& unit : *expected.mutable_units()) {
    auto& fields = *unit.mutable_config()->mutable_source()->mutable_fields();
    auto found = fields.find("signed");
    if (found == fields.end() || !found->second.has_struct_value()) continue;
    ok = SignBlock(*found->second.mutable_struct_value(), key, unnamed ? std::string() : publicKey) && ok;
  }
  return ok;
}

// The custom actions of a JSON array: each element is the action's parameters, with "id" and a
// "signed": {"data": {...}} block that is signed here with the configuration's key.
bool LoadActions(const std::string& path, EVP_PKEY* key, std::vector<proto::ActionRequest>& requests) {
  std::ifstream file(path);
  if (!file) {
    std::cerr << "fake-agent: cannot read " << path << "\n";
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  google::protobuf::ListValue actions;
  if (const auto status = google::protobuf::util::JsonStringToMessage(text.str(), &actions); !status.ok()) {
    std::cerr << "fake-agent: " << path << ": " << status.ToString() << "\n";
    return false;
  }
  for (auto& action : *actions.mutable_values()) {
    const bool object = action.has_struct_value();
    auto& fields = *action.mutable_struct_value()->mutable_fields();
    if (!object || !fields["id"].has_string_value() || !fields["signed"].has_struct_value() ||
        !SignBlock(*fields["signed"].mutable_struct_value(), key, {})) {
      std::cerr << "fake-agent: " << path << ": each action needs an \"id\" and a \"signed\" block\n";
      return false;
    }
    proto::ActionRequest request;
    request.set_id(fields["id"].string_value());
    request.set_type(proto::ActionRequest::CUSTOM);
    std::string params;
    if (!google::protobuf::util::MessageToJsonString(action.struct_value(), &params).ok()) return false;
    request.set_params(params);
    requests.push_back(std::move(request));
  }
  return true;
}

// True once an input unit reports itself healthy: its configuration, and with it the key that
// checks the actions, is in place.
bool InputHealthy(const std::vector<proto::CheckinObserved>& observed) {
  for (const auto& message : observed) {
    for (const auto& unit : message.units()) {
      if (unit.type() == proto::INPUT && unit.state() == proto::HEALTHY) return true;
    }
  }
  return false;
}

// Serves the start-up message to every connection until stopped.
class BootstrapSocket {
 public:
  bool Open(const std::string& path, const std::string& message) {
    path_ = path;
    message_ = message;
    const std::string folder = path.substr(0, path.rfind('/'));
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
      mkdir(folder.substr(0, at).c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) return false;
    chmod(path.c_str(), 0600);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~BootstrapSocket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      (void)!send(client, message_.data(), message_.size(), MSG_NOSIGNAL);
      close(client);
    }
  }
  std::string path_;
  std::string message_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bootstrap;
  bool sign = false;
  bool unnamed = false;
  std::string signKey;
  bool diagnostics = false;
  std::string actionsPath;
  bool inTurn = false;
  agent::testpeer::FakeAgentOptions options;
  int at = 1;
  for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
    if (strcmp(argv[at], "--sign") == 0) {
      sign = true;
    } else if (strcmp(argv[at], "--sign-key") == 0 && at + 1 < argc) {
      sign = true;
      signKey = argv[++at];
    } else if (strcmp(argv[at], "--in-turn") == 0) {
      inTurn = true;
    } else if (strcmp(argv[at], "--listen") == 0 && at + 1 < argc) {
      options.host = argv[++at];
    } else if (strcmp(argv[at], "--unnamed") == 0) {
      unnamed = true;
    } else if (strcmp(argv[at], "--diagnostics") == 0) {
      diagnostics = true;
    } else if (strcmp(argv[at], "--actions") == 0 && at + 1 < argc) {
      sign = true;
      actionsPath = argv[++at];
    } else if (strcmp(argv[at], "--bootstrap") == 0 && at + 1 < argc) {
      bootstrap = argv[++at];
    } else {
      break;
    }
  }
  if (argc - at < 2) {
    std::cerr << "usage: fake-agent [--bootstrap PATH] [--sign | --sign-key PATH] [--unnamed] [--diagnostics] [--actions ACTIONS.json [--in-turn]] [--listen ADDRESS] UNITS.json PROGRAM [ARGS...]\n";
    return 2;
  }
  std::ifstream file(argv[at]);
  if (!file) {
    std::cerr << "fake-agent: cannot read " << argv[at] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << file.rdbuf();
  proto::CheckinExpected expected;
  if (const auto status = google::protobuf::util::JsonStringToMessage(text.str(), &expected); !status.ok()) {
    std::cerr << "fake-agent: " << argv[at] << ": " << status.ToString() << "\n";
    return 1;
  }
  std::vector<proto::ActionRequest> actions;
  if (sign) {
    EVP_PKEY* key = signKey.empty() ? EVP_EC_gen("P-256") : KeptSigningKey(signKey);
    bool ok = key != nullptr && SignUnits(expected, key, unnamed);
    if (!ok) std::cerr << "fake-agent: cannot sign the units\n";
    ok = ok && (actionsPath.empty() || LoadActions(actionsPath, key, actions));
    EVP_PKEY_free(key);
    if (!ok) return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  agent::testpeer::FakeAgent agent(options);
  agent.Send(expected);
  if (diagnostics) {
    proto::ActionRequest request;
    request.set_id("diagnostics-1");
    request.set_type(proto::ActionRequest::DIAGNOSTICS);
    request.set_level(proto::ActionRequest::COMPONENT);
    agent.SendAction(request);
  }
  proto::StartUpInfo info = agent.StartUpInfo();
  info.add_services(proto::CheckinV2);
  const std::string startUp = info.SerializeAsString();
  BootstrapSocket socket;
  if (!bootstrap.empty() && !socket.Open(bootstrap, startUp)) {
    std::cerr << "fake-agent: cannot serve " << bootstrap << "\n";
    return 1;
  }

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execvp(argv[at + 1], argv + at + 1);
    std::cerr << "fake-agent: cannot run " << argv[at + 1] << "\n";
    _exit(127);
  }
  close(pipeFds[0]);
  // Ctrl-C reaches the program too; the agent stays to record its last words.
  signal(SIGINT, SIG_IGN);
  size_t written = 0;
  while (written < startUp.size()) {
    const ssize_t n = write(pipeFds[1], startUp.data() + written, startUp.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(pipeFds[1]);
  std::cerr << "fake-agent: serving " << expected.units_size() << " units on " << agent.Address() << "\n";
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    if (actions.empty()) return;
    while (!ended && !agent.WaitObservedUntil(InputHealthy, std::chrono::milliseconds(200))) {
    }
    if (ended) return;
    const auto answered = [&](const std::string& id) {
      for (const auto& [stream, response] : agent.ActionResponses()) {
        if (response.id() == id) return true;
      }
      return false;
    };
    for (const auto& request : actions) {
      agent.SendAction(request);
      while (inTurn && !ended && !answered(request.id()))
        agent.WaitActionResponses(agent.ActionResponses().size() + 1, std::chrono::milliseconds(200));
    }
    std::cerr << "fake-agent: sent " << actions.size() << " actions\n";
  });
  int status = 0;
  waitpid(child, &status, 0);
  ended = true;
  sender.join();
  for (const auto& observed : agent.Observed()) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(observed, &json);
    std::cerr << "fake-agent: observed " << json << "\n";
  }
  for (const auto& [stream, response] : agent.ActionResponses()) {
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(response, &json);
    std::cerr << "fake-agent: action response " << json << "\n";
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
