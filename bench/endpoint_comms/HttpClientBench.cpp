// Small GETs over HTTP and HTTPS on a reused connection, and gzip POSTs, through HttpClient and
// through a bare libcurl easy handle against the same loopback server in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>

#include "HttpClient.h"
#include "support/HttpTestServer.h"
#include "support/TestPki.h"

namespace {

HttpReply Small(const HttpSeen&, size_t) {
  return {200, "{\"acknowledged\":true,\"shards\":{\"total\":1}}", ""};
}

struct Peers {
  CurlWrapper library;  // keeps libcurl initialised for the bare handles between clients
  Issued ca = TestPki::MakeCa("Bench CA");
  Issued leaf = TestPki::MakeLeaf("127.0.0.1", ca);
  HttpTestServer plain{&Small};
  HttpTestServer secure{&Small, leaf.certPem + ca.certPem, leaf.keyPem};
  Peers() {
    signal(SIGPIPE, SIG_IGN);
    plain.StopRecording();
    secure.StopRecording();
  }
  const HttpTestServer& Server(bool tls) const { return tls ? secure : plain; }
};

Peers& Shared() {
  static Peers* peers = new Peers();
  return *peers;
}

// Newline-delimited JSON documents, repetitive as bulk bodies are.
std::string BulkBody(size_t bytes) {
  std::mt19937 random(7);
  std::string body;
  while (body.size() < bytes) {
    body += "{\"create\":{\"_index\":\"logs-endpoint.events.process-default\"}}\n";
    body += "{\"@timestamp\":\"2026-12-15T13:00:" + std::to_string(random() % 60) +
            "Z\",\"process\":{\"pid\":" + std::to_string(random() % 65536) +
            ",\"executable\":\"/usr/bin/" + std::to_string(random() % 1000) + "\"}}\n";
  }
  return body;
}

std::shared_ptr<HttpClient> Client(bool tls) {
  auto client = HttpClientFactory::Create();
  TlsConfig config;
  config.LoadCaBundle(Shared().ca.certPem);
  client->Configure({Shared().Server(tls).Url()}, config, {"user", "pass", ""}, 0, {}, "", 30);
  return client;
}

size_t Discard(char*, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(size * count, 0);
  return size * count;
}

struct BareHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;
  explicit BareHandle(bool tls, const std::string& path) {
    const std::string url = Shared().Server(tls).Url() + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_USERNAME, "user");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "pass");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The same request on the wire as the client's.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, HttpClient::BuildUserAgent().c_str());
    headers = curl_slist_append(headers, "x-norvane-product-origin: ostrel-sentinel");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (tls) {
      const std::string& pem = Shared().ca.certPem;
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  ~BareHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

void ClientGet(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  auto client = Client(tls);
  HttpClient::ResponseInfo response;
  // The connection, and with TLS the trust store load, come before the timed requests.
  client->MakeRequest(HttpLib::Get, {"/", "", "", ""}, response);
  const size_t before = Shared().Server(tls).Connections();
  for (auto _ : state) {
    if (client->MakeRequest(HttpLib::Get, {"/_cluster/health", "", "", ""}, response) != 0 ||
        response.httpCode != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(Shared().Server(tls).Connections() - before);
}
BENCHMARK(ClientGet)->Arg(0)->Arg(1)->ArgName("tls");

void BareCurlGet(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  BareHandle handle(tls, "/_cluster/health");
  curl_easy_perform(handle.curl);
  const size_t before = Shared().Server(tls).Connections();
  long code = 0;
  for (auto _ : state) {
    handle.body.clear();
    if (curl_easy_perform(handle.curl) != CURLE_OK ||
        curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(Shared().Server(tls).Connections() - before);
}
BENCHMARK(BareCurlGet)->Arg(0)->Arg(1)->ArgName("tls");

constexpr size_t kBodyBytes = 1 << 20;

void ClientGzipPost(benchmark::State& state) {
  static const std::string body = BulkBody(kBodyBytes);
  auto client = Client(false);
  HttpClient::ResponseInfo response;
  for (auto _ : state) {
    client->SetCompressBody();
    if (client->MakeRequest(HttpLib::Post, {"/_bulk", "", body, "application/x-ndjson"},
                            response) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ClientGzipPost)->Unit(benchmark::kMillisecond);

void BareCurlGzipPost(benchmark::State& state) {
  static const std::string body = BulkBody(kBodyBytes);
  BareHandle handle(false, "/_bulk");
  handle.headers = curl_slist_append(handle.headers, "Content-Encoding: gzip");
  handle.headers = curl_slist_append(handle.headers, "Content-Type: application/x-ndjson");
  curl_easy_setopt(handle.curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(handle.curl, CURLOPT_ACCEPT_ENCODING, "");
  std::string compressed;
  for (auto _ : state) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    compressed.resize(deflateBound(&stream, body.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    deflate(&stream, Z_FINISH);
    compressed.resize(compressed.size() - stream.avail_out);
    deflateEnd(&stream);
    curl_easy_setopt(handle.curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)compressed.size());
    curl_easy_setopt(handle.curl, CURLOPT_POSTFIELDS, compressed.data());
    handle.body.clear();
    if (curl_easy_perform(handle.curl) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BareCurlGzipPost)->Unit(benchmark::kMillisecond);

}  // namespace
