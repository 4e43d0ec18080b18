// Loopback listeners and the poll wait: kernel-chosen ports on 127.0.0.1, non-blocking accept,
// and what a wait reports for pending connections, hang-ups, writable and dead descriptors.
#include "audio/server/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnel::audio::net {
namespace {

// Connecting succeeds once the kernel has queued the connection, before any accept, so client and
// listener can share one thread. The caller owns the returned descriptor.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Polls until the item reports something or a generous number of rounds passed.
void pollUntil(std::vector<PollItem>& items, bool (*done)(const PollItem&)) {
  // 500 rounds of 10 ms give up after about 5 s. The return does not tell which way the loop
  // ended, so callers check the flag again. Only the first item is looked at.
  for (int i = 0; i < 500; ++i) {
    pollSockets(items, 10);
    if (done(items[0])) return;
  }
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The descriptor is the return value, negative on failure; the port and the error text come
    // back through the two references.
    fd = listenLoopback(port, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(error.empty());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so fd may still be negative
    // here.
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::int32_t port = 0;
};

TEST_F(Listener, BindsLoopbackWithKernelPortAndDoesNotBlock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The kernel fills in the address in network byte order, hence the conversions before comparing.
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(addr.sin_port), port);
  EXPECT_GT(port, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // No client has connected yet, so accept has to return at once with an error; on a blocking
  // socket this call would hang the test.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  std::string error;
  std::int32_t otherPort = 0;
  // The first listener is still open, so the kernel cannot hand out its port a second time.
  const int other = listenLoopback(otherPort, error);
  ASSERT_GE(other, 0);
  EXPECT_NE(otherPort, port);
  ::close(other);
}

TEST_F(Listener, PendingConnectionIsReadableAndAccepted) {
  const int client = connectTo(port);
  std::vector<PollItem> items{{fd}};
  pollUntil(items, [](const PollItem& i) { return i.readable; });
  EXPECT_TRUE(items[0].readable);
  EXPECT_FALSE(items[0].failed);
  const int accepted = ::accept(fd, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(client);
}

TEST_F(Listener, PeerHangUpIsReadableAndWritableOnlyWhenAsked) {
  const int client = connectTo(port);
  std::vector<PollItem> waitAccept{{fd}};
  pollUntil(waitAccept, [](const PollItem& i) { return i.readable; });
  const int accepted = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  std::vector<PollItem> items{{accepted, false}};
  // The client has sent nothing, and wantWrite is false, so neither flag may be set even though
  // the socket has room to send.
  pollSockets(items, 0);
  EXPECT_FALSE(items[0].readable);
  EXPECT_FALSE(items[0].writable);
  items[0].wantWrite = true;
  pollSockets(items, 0);
  EXPECT_TRUE(items[0].writable);

  ::close(client);
  items[0].wantWrite = false;
  // The hang-up may take a moment to arrive, so this polls repeatedly instead of once with a zero
  // timeout.
  pollUntil(items, [](const PollItem& i) { return i.readable; });
  EXPECT_TRUE(items[0].readable);
  char byte;
  // A result of 0 means end of stream, which shows that readable stood for the hang-up and not for
  // data.
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
  ::close(accepted);
}

TEST(PollSockets, ClosedDescriptorFailsAndEmptyListWaits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::close(fd);
  // The number now names no open descriptor, which poll reports as an error on the item instead of
  // failing the whole call.
  std::vector<PollItem> items{{fd}};
  items[0].readable = items[0].writable = true;  // results are overwritten
  pollSockets(items, 0);
  EXPECT_TRUE(items[0].failed);
  EXPECT_FALSE(items[0].writable);

  std::vector<PollItem> none;
  // An empty list is valid input: the call has to return and must not add items.
  pollSockets(none, 1);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarnel::audio::net
