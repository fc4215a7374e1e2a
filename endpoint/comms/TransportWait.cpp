#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/select.h>

#include <atomic>
#include <cstring>

#include "Condition.h"
#include "TraceStatus.h"
#include "TransportSocket.h"

namespace Comms::Transport {

namespace {

std::atomic<uint32_t> ioWaitSeconds{30};

int SocketErrorLibrary() {
  static const int library = ERR_get_next_error_library();
  return library;
}

void PushError(const char* format, ...) __attribute__((format(printf, 1, 2)));

void PushError(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ERR_new();
  ERR_set_debug(nullptr, 0, "(unknown function)");
  ERR_set_error(SocketErrorLibrary(), 5, "%s", text);
}

StatusCode WaitDescriptor(BIO* bio, bool write) {
  int reason = 0;
  BIO* retry = BIO_get_retry_BIO(bio, &reason);
  if (retry == nullptr) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  int fd = -1;
  BIO_get_fd(retry, &fd);
  if (fd < 0) BIO_get_fd(bio, &fd);
  if (fd < 0) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  const int ready = SelectOne(fd, write, GetIoWaitSeconds());
  if (ready < 0) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  if (ready == 0) NV_RETURN_TRACED(StatusCode::Timeout);
  if (ready == 2) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  return 0;
}

}  // namespace

int SelectOne(int fd, bool write, uint32_t seconds) {
  if (fd < 0 || fd >= FD_SETSIZE) return -1;
  fd_set set;
  fd_set except;
  FD_ZERO(&set);
  FD_ZERO(&except);
  FD_SET(fd, &set);
  FD_SET(fd, &except);
  timeval timeout{static_cast<time_t>(seconds), 0};
  const int ready = select(fd + 1, write ? nullptr : &set, write ? &set : nullptr, &except, &timeout);
  if (ready <= 0) return ready < 0 ? -1 : 0;
  return FD_ISSET(fd, &set) ? 1 : 2;
}

void SetIoWaitSeconds(uint32_t seconds) { ioWaitSeconds.store(seconds); }
uint32_t GetIoWaitSeconds() { return ioWaitSeconds.load(); }

StatusCode WaitIoReady(BIO* bio, int mode, int result) {
  if (bio == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (StopEvent.IsStopped()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
  if (mode <= TlsWrite) {
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    if (ssl == nullptr) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    const int error = errno;
    const int kind = SSL_get_error(ssl, result);
    switch (kind) {
      case SSL_ERROR_WANT_READ:
        return WaitDescriptor(bio, false);
      case SSL_ERROR_WANT_WRITE:
        return WaitDescriptor(bio, true);
      case SSL_ERROR_ZERO_RETURN:
        NV_RETURN_TRACED(StatusCode::UnableToConnectToOutputServer);
      case SSL_ERROR_SYSCALL:
        PushError("errno %d, %s", error, strerror(error));
        NV_RETURN_TRACED(StatusCode::OpenSslSystemFailure);
      default:
        PushError("SSL BIO error %d", kind);
        NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    }
  }
  if (BIO_should_retry(bio)) return WaitDescriptor(bio, mode == PlainWrite);
  NV_RETURN_TRACED(result == 0 ? StatusCode::UnableToConnectToOutputServer
                               : StatusCode::OpenSslFailure);
}

}  // namespace Comms::Transport
