#include "StreamingGet.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace trovex {
namespace {

constexpr size_t kAhead = 256 * 1024;

class StreamingBody : public Body {
 public:
  StreamingBody() = default;
  ~StreamingBody() override { Close(); }

  Error Start(const std::string& url, const Header& header, const ContextPtr& ctx) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    ctx_ = ctx;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Error::New("curl: cannot start a transfer");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &StreamingBody::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &StreamingBody::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    for (const auto& [name, values] : header) {
      for (const auto& value : values) headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    if (headers_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_multi_add_handle(multi_, easy_);
    // Run until the headers are complete or the transfer has ended.
    while (!headersDone_ && !done_) {
      if (auto err = Step()) return err;
    }
    if (done_ && result_ != CURLE_OK) return Error::New(std::string("curl: ") + curl_easy_strerror(result_));
    return {};
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (closed_) return Error::New("read of a closed body");
    while (pos_ == data_.size() && !done_) {
      data_.clear();
      pos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        if (pos_ < data_.size()) break;
      }
      if (auto err = Step()) return err;
    }
    if (pos_ == data_.size()) {
      if (result_ != CURLE_OK) return Error::New(std::string("curl: ") + curl_easy_strerror(result_));
      return size_t{0};
    }
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    headers_ = nullptr;
  }

  std::shared_ptr<HttpResponse> Response() {
    auto response = std::make_shared<HttpResponse>();
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    response->statusCode = int(code);
    response->header = header_;
    return response;
  }

 private:
  Error Step() {
    if (ctx_) {
      if (auto err = ctx_->Err()) return err;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Error::New(std::string("curl: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (!done_ && !paused_ && running > 0) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    return {};
  }

  static size_t OnWrite(char* data, size_t, size_t n, void* self) {
    auto* s = static_cast<StreamingBody*>(self);
    s->headersDone_ = true;
    if (s->data_.size() - s->pos_ >= kAhead) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->data_.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t, size_t n, void* self) {
    auto* s = static_cast<StreamingBody*>(self);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      s->header_ = Header();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(s->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) s->headersDone_ = true;  // an interim 1xx block is followed by another
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      s->header_.Add(line.substr(0, colon), std::string(value));
    }
    return n;
  }

  ContextPtr ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  Header header_;
  std::string data_;
  size_t pos_ = 0;
  bool headersDone_ = false;
  bool paused_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Reply StreamingGet(const std::string& url, const Header& header, const ContextPtr& ctx) {
  auto body = std::make_shared<StreamingBody>();
  Reply reply;
  if (auto err = body->Start(url, header, ctx)) {
    body->Close();
    reply.error = err;
    return reply;
  }
  reply.response = body->Response();
  reply.response->body = body;
  return reply;
}

}  // namespace trovex
