#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "EbpfSupport.h"

namespace {
int QuietNetlinkPrint(enum ebp_print_level, const char*, va_list) { return 0; }
}  // namespace

// One answer datagram as the kernel could send it: the first byte picks the truncation flag and
// the sequence window, the rest is the datagram, copied to a buffer of exactly its size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ebp_set_print(&QuietNetlinkPrint);
  if (size == 0) return 0;
  const std::vector<uint8_t> datagram(data + 1, data + size);
  int error = 0;
  const uint32_t first = data[0] & 0x7F;
  netlink_parse_reply(datagram.data(), datagram.size(), data[0] >> 7, 0, first, first + 2, &error);
  return 0;
}
