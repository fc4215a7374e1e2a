#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EbpfSupport.h"

namespace {

// Builds datagrams message by message.
struct NetlinkReplyBuilder {
  std::vector<uint8_t> bytes;

  NetlinkReplyBuilder& Message(uint16_t type, uint32_t sequence, uint32_t port, int32_t error, size_t payload) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = port;
    const size_t at = bytes.size();
    bytes.resize(at + NLMSG_ALIGN(header.nlmsg_len), 0);
    std::memcpy(bytes.data() + at, &header, sizeof(header));
    if (payload >= sizeof(error)) std::memcpy(bytes.data() + at + sizeof(header), &error, sizeof(error));
    return *this;
  }
  NetlinkReplyBuilder& Ack(uint32_t sequence, uint32_t port, int32_t error) {
    return Message(NLMSG_ERROR, sequence, port, error, sizeof(nlmsgerr));
  }
};

int NetlinkSilentPrint(enum ebp_print_level, const char*, va_list) { return 0; }

std::vector<std::string> gNetlinkPrinted;
int NetlinkCapturePrint(enum ebp_print_level, const char* format, va_list args) {
  char line[256];
  vsnprintf(line, sizeof(line), format, args);
  gNetlinkPrinted.emplace_back(line);
  return 0;
}
bool NetlinkPrinted(const std::string& text) {
  for (const std::string& line : gNetlinkPrinted) {
    if (line == text) return true;
  }
  return false;
}

TEST(NetlinkReplyTest, TheAnswerIsFoundOnlyWithinItsSequenceAndBounds) {
  ebp_set_print(&NetlinkSilentPrint);
  constexpr uint32_t kPort = 77;
  struct Case {
    std::string what;
    std::vector<uint8_t> datagram;
    size_t cut;  // bytes removed from the end
    int truncated;
    int result;
    int error;
  };
  const Case cases[] = {
      {"ack", NetlinkReplyBuilder().Ack(10, kPort, 0).bytes, 0, 0, 1, 0},
      {"EEXIST", NetlinkReplyBuilder().Ack(10, kPort, -EEXIST).bytes, 0, 0, 1, -EEXIST},
      {"other sequence first", NetlinkReplyBuilder().Ack(3, kPort, -EPERM).Ack(10, kPort, 0).bytes, 0, 0, 1, 0},
      {"other port first", NetlinkReplyBuilder().Ack(10, kPort + 1, -EPERM).Ack(10, kPort, -ENOENT).bytes, 0, 0, 1,
       -ENOENT},
      {"not an error message", NetlinkReplyBuilder().Message(RTM_NEWQDISC, 10, kPort, 0, 8).bytes, 0, 0, 0, 0},
      {"none for us", NetlinkReplyBuilder().Ack(9, kPort, 0).bytes, 0, 0, 0, 0},
      {"short error", NetlinkReplyBuilder().Message(NLMSG_ERROR, 10, kPort, -1, 4).bytes, 0, 0, -1, 0},
      {"truncated header", NetlinkReplyBuilder().Ack(10, kPort, 0).bytes, 30, 1, -1, 0},
      {"length beyond the datagram", NetlinkReplyBuilder().Ack(10, kPort, 0).bytes, 8, 0, -1, 0},
      {"uneven rest", NetlinkReplyBuilder().Ack(3, kPort, 0).Ack(10, kPort, 0).bytes, 30, 0, -1, 0},
      {"empty", {}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A heap copy of exactly the bytes offered, so that a read beyond them is caught.
    const size_t length = c.datagram.size() - c.cut;
    std::vector<uint8_t> exact(c.datagram.begin(), c.datagram.begin() + static_cast<long>(length));
    exact.shrink_to_fit();
    int error = 12345;
    EXPECT_EQ(netlink_parse_reply(exact.data(), exact.size(), c.truncated, kPort, 10, 10, &error), c.result);
    if (c.result == 1) {
      EXPECT_EQ(error, c.error);
    }
  }
  ebp_set_print(ebp_get_default_print());
}

TEST(NetlinkReplyTest, FilterNamesUpToTheirLimitAreSent) {
  ebp_set_print(&NetlinkCapturePrint);
  // "%s:[.text]" adds 8 characters. The request has no socket, so a name that passes fails at
  // the send instead.
  struct Case {
    size_t fileName;
    bool refusedAsLong;
  };
  const Case cases[] = {{119, false}, {120, true}, {300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    gNetlinkPrinted.clear();
    auto request = std::make_unique<netlink_request>();
    request->handle.fd = -1;
    EXPECT_EQ(netlink_filter_add_end(3, request.get(), std::string(c.fileName, 'f').c_str()), -1);
    EXPECT_EQ(NetlinkPrinted("netlink_filter_add_end error: filename too long\n"), c.refusedAsLong);
    EXPECT_EQ(NetlinkPrinted("failure talking to rtnetlink\n"), !c.refusedAsLong);
  }
  gNetlinkPrinted.clear();
  EXPECT_EQ(netlink_filter_add_end(3, nullptr, "x"), -1);
  EXPECT_TRUE(NetlinkPrinted("netlink_filter_add_end error: NULL parameter\n"));
  ebp_set_print(ebp_get_default_print());
}

TEST(KernelVersionTest, TheVdsoNoteNamesTheRunningKernel) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  unsigned major = 0, minor = 0;
  ASSERT_EQ(sscanf(name.release, "%u.%u", &major, &minor), 2);
  const uint32_t code = ebp_kernel_version_from_vdso();
  ASSERT_NE(code, 0u);
  EXPECT_EQ(code >> 16, major);
  EXPECT_EQ((code >> 8) & 0xFF, minor);
  EXPECT_EQ(ebp_kernel_version_from_header("/nonexistent/version.h"), 0u);
}

}  // namespace
