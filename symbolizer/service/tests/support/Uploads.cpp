#include "support/Uploads.h"

#include <sys/socket.h>
#include <unistd.h>

#include "SymbfileWriter.h"
#include "support/LocalHttp.h"

namespace symbolizer::testing {

std::string Exchange(const std::string& address, const std::string& bytes) {
  int fd = ConnectTcp(address);
  if (fd < 0) return "connect failed";
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

Reply Parse(const std::string& raw) {
  Reply r;
  r.raw = raw;
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  auto at = raw.find("\r\n\r\n");
  if (at != std::string::npos) r.body = nlohmann::json::parse(raw.substr(at + 4), nullptr, false);
  return r;
}

std::string UploadRequest(const std::string& path, const std::vector<std::string>& headers, const std::string& body) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::shared_ptr<Service> ServiceWritingTo(const std::string& url) {
  auto service = tvqconfig::Service::NewService();
  if (!service.ok()) return nullptr;
  agent::flags::FlagSet set("test");
  auto parsed = service.value()->SourceConfigurations(
      set, {"-E", "output.trovex.hosts=" + url, "-E", "frame-symbolizer.host=127.0.0.1:0"}, {});
  if (!parsed.ok()) return nullptr;
  auto symbolizer = std::make_shared<Service>();
  symbolizer->config = service.value();
  return symbolizer;
}

std::string ManyRangesFile(int count, size_t namePadding, uint64_t first, uint32_t depth) {
  symbols::testsupport::SymbfileWriter w;
  w.Header();
  for (int i = 0; i < count; ++i) {
    ::symbfile::RangeV1 range;
    range.set_setelfva(first + 16 * uint64_t(i));
    range.set_length(0x10);
    range.set_depth(depth);
    range.set_funcstr("f" + std::to_string(i) + std::string(namePadding, 'n'));
    w.Range(range);
  }
  return w.Compressed();
}

std::string RangesFile(uint64_t address, const std::string& function, uint64_t length, uint32_t depth) {
  ::symbfile::RangeV1 range;
  range.set_setelfva(address);
  range.set_length(length);
  range.set_depth(depth);
  range.set_funcstr(function);
  symbols::testsupport::SymbfileWriter w;
  w.Header().Range(range);
  return w.Compressed();
}

}  // namespace symbolizer::testing
