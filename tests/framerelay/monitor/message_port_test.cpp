/*
 * Exercises the message layer on real descriptors: service names are checked in and looked up, and
 * messages carry rights from one port to another with the sender's credentials in a trailer. The
 * tests mostly build their bytes with portMessage, send them to a Service and read the result at
 * fixed offsets in the receive buffer; shapes that sendMessage would refuse go through rawSend.
 * Rights are file descriptors, so an open descriptor or a descriptor count shows who still holds
 * one. What a receive delivers belongs to the test until it is moved, released or destroyed.
 */
#include "framerelay/platform/message_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/framerelay/monitor/test_support.h"

namespace fr::platform {
namespace {

using fr::test::getU32;
using fr::test::openDescriptorCount;
using fr::test::putU32;
using fr::test::rawSend;
using fr::test::uniqueServiceName;

// A complex message with `ports` descriptors of one disposition and a 4-byte body.
std::vector<uint8_t> portMessage(PortName remote, uint8_t remoteDisposition,
                                 const std::vector<PortName>& ports, uint8_t disposition,
                                 uint32_t body) {
  const uint32_t n = static_cast<uint32_t>(ports.size());
  // Each descriptor takes 12 bytes: the port in the first word, the disposition in byte 10 and the
  // type in byte 11. The rest stays zero. Two ports therefore put the body word 24 bytes after the
  // first descriptor.
  std::vector<uint8_t> m(kFirstDescriptorOffset + 12 * n + 4, 0);
  // The complex bit is set even for an empty list of ports; a test that wants a plain message
  // overwrites this word.
  putU32(m, 0, kMsgBitsComplex | remoteDisposition);
  putU32(m, 4, static_cast<uint32_t>(m.size()));
  putU32(m, 8, remote);
  putU32(m, kDescriptorCountOffset, n);
  for (uint32_t i = 0; i < n; ++i) {
    putU32(m, kFirstDescriptorOffset + 12 * i, ports[i]);
    m[kFirstDescriptorOffset + 12 * i + 10] = disposition;
    m[kFirstDescriptorOffset + 12 * i + 11] = kDescriptorPort;
  }
  putU32(m, kFirstDescriptorOffset + 12 * n, body);
  return m;
}

SenderToken tokenOf(const uint8_t* buf) {
  // Read by hand, at the trailer's documented place.
  const uint32_t size = getU32(buf + 4);
  SenderToken t;
  // The trailer starts after the message size rounded up to a multiple of 4; a size of 30 would
  // put it at 32. The same bytes are then read through the layer, so a disagreement about the
  // place shows here.
  std::memcpy(&t, buf + ((size + 3) & ~3u) + kTrailerTokenOffset, sizeof(t));
  const SenderToken viaLayer = receivedSender(buf);
  EXPECT_EQ(std::memcmp(&t, &viaLayer, sizeof(t)), 0);
  return t;
}

// F_GETFD only queries the number. Numbers are reused, so a closed descriptor must be checked
// before anything else is opened.
bool descriptorOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

// Holds both ends of a named port, so a test can send to itself. Both are given up when it goes
// out of scope, which tests that count descriptors rely on. The constructor uses EXPECT because
// ASSERT returns from the function and cannot be used in a constructor.
struct Service {
  std::string name = uniqueServiceName("port");
  PortName receive = kNoPort;
  PortName send = kNoPort;
  Service() {
    EXPECT_EQ(bootstrapCheckIn(name.c_str(), &receive), kBootstrapSuccess);
    EXPECT_EQ(bootstrapLookUp(name.c_str(), &send), kBootstrapSuccess);
  }
  ~Service() {
    releaseSendRight(send);
    destroyReceiveRight(receive);
  }
};

TEST(MessagePort, CheckInOnceAndLookUpByName) {
  const int before = openDescriptorCount();
  {
    Service s;
    PortName again = kNoPort;
    EXPECT_EQ(bootstrapCheckIn(s.name.c_str(), &again), kBootstrapNameInUse);
    // A refused check-in leaves no port behind that would have to be released.
    EXPECT_EQ(again, kNoPort);
    PortName none = kNoPort;
    EXPECT_EQ(bootstrapLookUp(uniqueServiceName("nobody").c_str(), &none),
              kBootstrapUnknownService);
    EXPECT_STREQ(bootstrapErrorText(kBootstrapUnknownService), "unknown service name");
    EXPECT_EQ(bootstrapCheckIn("", &again), kBootstrapBadName);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(MessagePort, LongNamesThatShareAPrefixAreDistinctServices) {
  const std::string base = uniqueServiceName("long") + std::string(127, 'x');
  // The names have 127 characters and differ only in the last. If the layer cut names short, the
  // second check-in would fail as already in use or the message would reach the wrong port.
  const std::string a = base.substr(0, 126) + "a";
  const std::string b = base.substr(0, 126) + "b";
  PortName ra = kNoPort, rb = kNoPort, sa = kNoPort;
  ASSERT_EQ(bootstrapCheckIn(a.c_str(), &ra), kBootstrapSuccess);
  ASSERT_EQ(bootstrapCheckIn(b.c_str(), &rb), kBootstrapSuccess);
  ASSERT_EQ(bootstrapLookUp(a.c_str(), &sa), kBootstrapSuccess);
  // A message without descriptors can be 24 bytes long. The word at 20 comes through unchanged and
  // serves as the payload here.
  std::vector<uint8_t> m(24, 0);
  putU32(m, 0, kMsgTypeCopySend);
  putU32(m, 4, 24);
  putU32(m, 8, sa);
  putU32(m, 20, 7);
  ASSERT_EQ(sendMessage(m.data()), kMsgOk);
  uint8_t buf[128];
  // The port that must not get the message is asked first; a receive on an empty port returns at
  // once with a timeout.
  EXPECT_EQ(receiveMessage(rb, buf, sizeof(buf)), kRcvTimedOut);
  ASSERT_EQ(receiveMessage(ra, buf, sizeof(buf)), kMsgOk);
  EXPECT_EQ(getU32(buf + 20), 7u);
  releaseSendRight(sa);
  destroyReceiveRight(ra);
  destroyReceiveRight(rb);
}

// A viewer-style exchange: a reply right travels make-send to the service, arrives as a send
// right with the sender's credentials, and the service answers on it.
TEST(MessagePort, ReplyRightTravelsAndCarriesCredentials) {
  Service s;
  PortName reply = kNoPort;
  ASSERT_EQ(allocateReceiveRight(&reply), kMsgOk);
  // Make-send derives a send right from the receive right, so `reply` stays with the test and can
  // receive the answer later.
  auto attach = portMessage(s.send, kMsgTypeCopySend, {reply}, kMsgTypeMakeSend, 0x46526174);
  ASSERT_EQ(sendMessage(attach.data()), kMsgOk);
  EXPECT_TRUE(descriptorOpen(static_cast<int>(s.send)));  // copy-send keeps the right

  uint8_t buf[192];
  ASSERT_EQ(receiveMessage(s.receive, buf, sizeof(buf)), kMsgOk);
  EXPECT_EQ(getU32(buf + 4), attach.size());
  // The header is rewritten on the way: the destination is cleared, the word at 12 names the port
  // it arrived on, and the make-send of the descriptor has become a plain send right.
  EXPECT_EQ(getU32(buf + 8), kNoPort);
  EXPECT_EQ(getU32(buf + 12), s.receive);
  EXPECT_EQ(getU32(buf + kDescriptorCountOffset), 1u);
  EXPECT_EQ(buf[kFirstDescriptorOffset + 10], kMsgTypePortSend);
  const PortName back = getU32(buf + kFirstDescriptorOffset);
  EXPECT_TRUE(isSendRight(back));
  EXPECT_EQ(getU32(buf + kFirstDescriptorOffset + 12), 0x46526174u);
  const SenderToken t = tokenOf(buf);
  EXPECT_EQ(t.euid, static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(t.pid, static_cast<uint32_t>(::getpid()));

  // The answer moves the received right: it is given up once sent.
  PortName pipeFds[2];
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pipeFds[0] = static_cast<PortName>(p[0]);
  pipeFds[1] = static_cast<PortName>(p[1]);
  // Both the destination and the pipe end are moved, so after a successful send neither is open
  // here any more.
  auto answer = portMessage(back, kMsgTypeMoveSend, {pipeFds[0]}, kMsgTypeMoveSend, 99);
  ASSERT_EQ(sendMessage(answer.data()), kMsgOk);
  EXPECT_FALSE(descriptorOpen(static_cast<int>(back)));
  EXPECT_FALSE(descriptorOpen(p[0]));
  uint8_t buf2[192];
  ASSERT_EQ(receiveMessage(reply, buf2, sizeof(buf2)), kMsgOk);
  const int gotPipe = static_cast<int>(getU32(buf2 + kFirstDescriptorOffset));
  // Writing at the end that was kept and reading from the received one shows that it is the same
  // pipe, not just some open descriptor.
  ASSERT_EQ(::write(p[1], "z", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(gotPipe, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  destroyMessage(buf2);
  EXPECT_FALSE(descriptorOpen(gotPipe));
  ::close(p[1]);
  destroyReceiveRight(reply);
}

TEST(MessagePort, FullQueueTimesOutAndAGoneReceiverIsAnInvalidDestination) {
  PortName reply = kNoPort;
  ASSERT_EQ(allocateReceiveRight(&reply), kMsgOk);
  // The limit is set before anyone can send. How many messages fit is not exact, so the test
  // accepts from half to twice the limit, 32 to 128.
  ASSERT_EQ(setQueueLimit(reply, 64), kMsgOk);
  Service s;
  auto attach = portMessage(s.send, kMsgTypeCopySend, {reply}, kMsgTypeMakeSend, 1);
  ASSERT_EQ(sendMessage(attach.data()), kMsgOk);
  uint8_t buf[192];
  ASSERT_EQ(receiveMessage(s.receive, buf, sizeof(buf)), kMsgOk);
  const PortName back = getU32(buf + kFirstDescriptorOffset);

  std::vector<uint8_t> small(172, 0);
  putU32(small, 0, kMsgTypeCopySend);
  putU32(small, 4, 172);
  putU32(small, 8, back);
  // The bound of 1000 ends the loop if the queue never fills; the result is then still ok and the
  // check for a timeout fails.
  int sent = 0;
  int result = kMsgOk;
  while (sent < 1000 && (result = sendMessage(small.data())) == kMsgOk) ++sent;
  EXPECT_EQ(result, kSendTimedOut);
  EXPECT_GE(sent, 32);
  EXPECT_LE(sent, 128);
  // A failed copy-send keeps the destination right.
  EXPECT_TRUE(descriptorOpen(static_cast<int>(back)));

  destroyReceiveRight(reply);
  // Sent twice to show that the first failure has not used up the right. It still names a dead
  // port and has to be released by the test.
  EXPECT_EQ(sendMessage(small.data()), kSendInvalidDest);
  EXPECT_EQ(sendMessage(small.data()), kSendInvalidDest);
  releaseSendRight(back);
}

TEST(MessagePort, SendRefusesBadHeadersAndKeepsRightsOnFailure) {
  Service s;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    int expected;
  };
  auto big = portMessage(s.send, kMsgTypeCopySend, {}, 0, 0);
  // The size word grows with the vector, so the limit is the only thing this message breaks.
  big.resize(kMaxMessageSize + 4);
  putU32(big, 4, kMaxMessageSize + 4);
  // Relies on 999 not being an open descriptor in the test process.
  auto badRight = portMessage(s.send, kMsgTypeCopySend, {999}, kMsgTypeMoveSend, 0);
  auto makeSendOfNothing =
      portMessage(s.send, kMsgTypeCopySend, {static_cast<PortName>(p[0])}, kMsgTypeMakeSend, 0);
  auto noDest =
      portMessage(0, kMsgTypeCopySend, {static_cast<PortName>(p[0])}, kMsgTypeMoveSend, 0);
  auto odd = portMessage(s.send, kMsgTypeCopySend, {}, 0, 0);
  putU32(odd, 4, 30);
  auto tooMany = portMessage(s.send, kMsgTypeCopySend, {}, 0, 0);
  // The count claims descriptors that the message's few bytes cannot hold.
  putU32(tooMany, kDescriptorCountOffset, kMaxDescriptors + 1);
  std::vector<Case> cases = {
      {"larger than the limit", big, kSendTooLarge},
      {"descriptor names nothing", badRight, kSendInvalidRight},
      {"make-send of a descriptor that is no receive right", makeSendOfNothing, kSendInvalidRight},
      {"no destination", noDest, kSendInvalidDest},
      {"size not a multiple of 4", odd, kSendInvalidData},
      {"descriptor count beyond the size", tooMany, kSendInvalidData},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendMessage(c.msg.data()), c.expected) << c.what;
    // A move gives the right away only when the send succeeds, so the pipe end has to stay open
    // after every failure.
    EXPECT_TRUE(descriptorOpen(p[0])) << c.what;
  }
  uint8_t buf[256];
  // None of the refused messages may have reached the queue.
  EXPECT_EQ(receiveMessage(s.receive, buf, sizeof(buf)), kRcvTimedOut);
  ::close(p[0]);
  ::close(p[1]);
}

// Datagrams that do not fit the layer's shape are dropped with every descriptor they carried.
TEST(MessagePort, MalformedAndOversizedMessagesAreDroppedWithTheirDescriptors) {
  Service s;
  const int before = openDescriptorCount();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int fds;
    size_t bufSize;
    int expected;
  };
  // The 5 and 6 are mere numbers in the bytes. The real descriptors travel beside them, which lets
  // each case send more or fewer than the count says.
  auto twoClaimed = portMessage(0, kMsgTypeCopySend, {5, 6}, kMsgTypePortSend, 0);
  auto plain = portMessage(0, kMsgTypeCopySend, {}, 0, 0);
  putU32(plain, 0, kMsgTypeCopySend);
  auto wrongSize = portMessage(0, kMsgTypeCopySend, {5}, kMsgTypePortSend, 0);
  // The header claims 20 bytes for a datagram that is longer.
  putU32(wrongSize, 4, 20);
  auto notPort = portMessage(0, kMsgTypeCopySend, {5}, kMsgTypePortSend, 0);
  notPort[kFirstDescriptorOffset + 11] = 1;
  auto fits = portMessage(0, kMsgTypeCopySend, {5}, kMsgTypePortSend, 0);
  // The buffer must hold the message and its trailer. With 8 bytes to spare the message itself
  // would fit but the trailer does not, and that is refused as too large, not cut short.
  std::vector<Case> cases = {
      {"count 2, one descriptor", twoClaimed, 1, 256, kRcvInvalidData},
      {"count 2, three descriptors", twoClaimed, 3, 256, kRcvInvalidData},
      {"not complex, one descriptor", plain, 1, 256, kRcvInvalidData},
      {"header size differs", wrongSize, 1, 256, kRcvInvalidData},
      {"descriptor of another type", notPort, 1, 256, kRcvInvalidData},
      {"more descriptors than the layer takes", twoClaimed, 70, 256, kRcvInvalidData},
      {"no room for the trailer", fits, 1, fits.size() + 8, kRcvTooLarge},
      {"larger than the buffer", fits, 1, 24, kRcvTooLarge},
      {"empty datagram", {}, 1, 256, kRcvInvalidData},
  };
  for (const Case& c : cases) {
    std::vector<int> fds;
    for (int i = 0; i < c.fds; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(rawSend(static_cast<int>(s.send), c.bytes, fds), 0) << c.what;
    // The test closes its own copies at once, so the count returns to the baseline only if the
    // layer closed the ones it received.
    for (int fd : fds) ::close(fd);
    std::vector<uint8_t> buf(c.bufSize);
    EXPECT_EQ(receiveMessage(s.receive, buf.data(), buf.size()), c.expected) << c.what;
    EXPECT_EQ(openDescriptorCount(), before) << c.what;
    // The bad datagram is gone from the queue and cannot block what comes after it.
    EXPECT_EQ(receiveMessage(s.receive, buf.data(), buf.size()), kRcvTimedOut) << c.what;
  }
}

TEST(MessagePort, CredentialsNameTheSendingProcess) {
  Service s;
  // Two children send; the first waits until its message was read, the second has ended by then.
  int hold[2];
  // Keeps the first child alive: it blocks reading until the parent closes the write end, which
  // gives it end of file.
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  auto sendFromChild = [&](bool wait) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<uint8_t> m(24, 0);
      putU32(m, 0, kMsgTypeCopySend);
      putU32(m, 4, 24);
      putU32(m, 8, s.send);
      // The result leaves the child as its exit status, since a failed expectation there would not
      // be seen by the parent.
      const int rc = sendMessage(m.data()) == kMsgOk ? 0 : 1;
      ::close(hold[1]);
      // The child has closed its own copy of the write end by now. While it held one, its read
      // could never see end of file and the parent would wait for it forever.
      char c;
      if (wait)
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
      ::_exit(rc);
    }
    return child;
  };
  const pid_t running = sendFromChild(true);
  uint8_t buf[128];
  // Receiving does not block, so the test polls, for about ten seconds at least: 100000 rounds of
  // 100 microseconds.
  for (int i = 0; i < 100000 && receiveMessage(s.receive, buf, sizeof(buf)) == kRcvTimedOut; ++i)
    ::usleep(100);
  SenderToken t = tokenOf(buf);
  EXPECT_EQ(t.pid, static_cast<uint32_t>(running));
  EXPECT_EQ(t.euid, static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(t.ruid, static_cast<uint32_t>(::getuid()));
  EXPECT_EQ(t.egid, static_cast<uint32_t>(::getegid()));
  ::close(hold[1]);
  int status = 0;
  // The write end has just been closed, so the child can finish. Waiting before that would leave
  // both processes stuck.
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Once the sender has ended its ids can no longer be checked: they read as unknown.
  const pid_t ended = sendFromChild(false);
  // Waiting before receiving makes sure that the sender has ended while its message is still
  // queued.
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(receiveMessage(s.receive, buf, sizeof(buf)), kMsgOk);
  t = tokenOf(buf);
  // The process id is still known after the sender has gone, but its user ids are not, so code
  // that checks them must be ready for kUnknownId.
  EXPECT_EQ(t.pid, static_cast<uint32_t>(ended));
  EXPECT_EQ(t.euid, kUnknownId);
  EXPECT_EQ(t.ruid, kUnknownId);
  ::close(hold[0]);
}

}  // namespace
}  // namespace fr::platform
