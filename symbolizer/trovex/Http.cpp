#include "Http.h"

#include <cctype>

namespace trovex {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return key;
}

void Header::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Del(std::string_view name) { values_.erase(CanonicalHeaderKey(name)); }

std::string Header::Get(std::string_view name) const {
  auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() ? nullptr : &it->second;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) {
      return Error::New("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
    }
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return Error::New("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view text, bool form) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view text) { return Escape(text, false); }

std::string EscapePath(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || std::string_view("/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Url::EscapedPath() const {
  if (!rawPath.empty()) {
    auto decoded = Unescape(rawPath);
    if (decoded.ok() && decoded.value() == path) return rawPath;
  }
  return EscapePath(path);
}

void Url::PrefixPath(const std::string& prefix) {
  if (!rawPath.empty()) rawPath = EscapePath(prefix) + EscapedPath();
  path = prefix + path;
}
std::string QueryEscape(std::string_view text) { return Escape(text, true); }

Result<Url> Url::Parse(std::string_view text) {
  Url url;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error::New("parse \"" + std::string(text) + "\": invalid control character in URL");
  }
  std::string_view rest = text;
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) && colon > 0) {
    std::string_view scheme = rest.substr(0, colon);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (valid) {
      for (unsigned char c : scheme) url.scheme += static_cast<char>(std::tolower(c));
      rest.remove_prefix(colon + 1);
    }
  } else if (colon == 0) {
    return Error::New("parse \"" + std::string(text) + "\": missing protocol scheme");
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      url.hasUser = true;
      auto sep = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, sep));
      if (!user.ok()) return Error::New("parse \"" + url.scheme + "://" + std::string(authority) + "\": invalid userinfo");
      url.username = user.value();
      if (sep != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(sep + 1));
        if (!password.ok()) return Error::New("parse \"" + url.scheme + "://" + std::string(authority) + "\": invalid userinfo");
        url.password = password.value();
        url.hasPassword = true;
      }
    }
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return Error::New("parse \"" + std::string(text) + "\": missing ']' in host");
      }
    }
    auto portColon = authority.rfind(':');
    if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
      for (unsigned char c : authority.substr(portColon + 1)) {
        if (!std::isdigit(c)) {
          return Error::New("parse \"" + url.scheme + "://" + std::string(authority) + "\": invalid port \"" +
                            std::string(authority.substr(portColon)) + "\" after host");
        }
      }
    }
    url.host = std::string(authority);
  }
  auto path = Unescape(rest);
  if (!path.ok()) return Error::Wrap(path.error(), "parse \"" + std::string(text) + "\"");
  url.path = path.value();
  if (std::string(rest) != EscapePath(url.path)) url.rawPath = std::string(rest);
  return url;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) out += "//" + host;
  out += EscapedPath();
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Url::Redacted() const {
  if (!hasUser) return String();
  std::string out = scheme + "://" + PathEscape(username);
  if (hasPassword) out += ":xxxxx";
  out += "@" + host + EscapedPath();
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Url::Hostname() const {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

Result<size_t> BytesBody::Read(char* buffer, size_t size) {
  size_t n = std::min(size, data_->size() - offset_);
  std::copy_n(data_->data() + offset_, n, buffer);
  offset_ += n;
  return n;
}

std::shared_ptr<Body> MakeBody(std::string data) { return std::make_shared<BytesBody>(std::move(data)); }

Result<std::string> ReadAll(Body& body) {
  std::string out;
  char chunk[16384];
  for (;;) {
    auto n = body.Read(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    out.append(chunk, n.value());
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace trovex
