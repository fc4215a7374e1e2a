// A standalone test server for end-to-end runs: listens on 127.0.0.1 and prints its URL.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "TestServer.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnSignal(int) { stopRequested = 1; }

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service sends a key that is not base64 already in its base64 form: both forms are taken.
std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: trovex-testserver [--port PORT] [--api-key KEY]... [--user NAME:PASSWORD]... [--tls CERT_CHAIN_PEM KEY_PEM]\n"
               "                         [--no-product-header] [--symbols DIR] [--alias NAME=INDEX]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  trovex::testserver::Options options;
  bool product = true;
  std::vector<std::pair<std::string, std::string>> aliases;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--api-key" && i + 1 < argc) {
      const std::string key = argv[++i];
      options.apiKeys.push_back(key);
      options.apiKeys.push_back(Base64(key));
    } else if (arg == "--user" && i + 1 < argc) {
      std::string pair = argv[++i];
      auto colon = pair.find(':');
      if (colon == std::string::npos) return Usage();
      options.users.emplace_back(pair.substr(0, colon), pair.substr(colon + 1));
    } else if (arg == "--tls" && i + 2 < argc) {
      options.certChainPem = ReadFile(argv[++i]);
      options.keyPem = ReadFile(argv[++i]);
    } else if (arg == "--symbols" && i + 1 < argc) {
      options.symbolsDir = argv[++i];
    } else if (arg == "--alias" && i + 1 < argc) {
      std::string pair = argv[++i];
      auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return Usage();
      aliases.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--no-product-header") {
      product = false;
    } else {
      return Usage();
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  auto server = trovex::testserver::Server::Start(options);
  server->SetProductHeader(product);
  for (const auto& [alias, index] : aliases) server->SetAlias(alias, index);
  std::printf("%s\n", server->Url().c_str());
  std::fflush(stdout);
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->Stop();
  return 0;
}
