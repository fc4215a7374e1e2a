#pragma once

#include <string>

namespace symbolizer::testing {

// One HTTP/1.1 request with "Connection: close" on a fresh connection; the raw reply, or a
// text starting with "connect " when nothing listens.
std::string HttpOverTcp(const std::string& hostPort, const std::string& target, const std::string& method = "GET");
std::string HttpOverUnix(const std::string& path, const std::string& target);
// A connected TCP socket to "host:port" (IPv4), or -1.
int ConnectTcp(const std::string& hostPort);
// The reply's body.
std::string BodyOf(const std::string& reply);

}  // namespace symbolizer::testing
