// The capture channel against a host socket in the test: framing byte for byte, line handling
// on the reader thread, close behaviour and whole messages under concurrent senders.
#include "capture/capture_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "capture_test_support.h"

namespace tarnel {
namespace {

using test::Message;
using test::TestHost;

class ChannelTest : public ::testing::Test {
 protected:
  bool connect(const std::string& token = "tok") {
    const bool ok = channel_.connect(
        host_.path(), token,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
          changed_.notify_all();
        },
        [this] {
          std::lock_guard<std::mutex> lock(mutex_);
          ++closedCalls_;
          changed_.notify_all();
        });
    return ok && host_.accept();
  }

  // Waits for the line "end", which the tests send last, and returns the lines before it.
  std::vector<std::string> linesUntilEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [this] { return !lines_.empty() && lines_.back() == "end"; });
    std::vector<std::string> out = lines_;
    if (!out.empty() && out.back() == "end") out.pop_back();
    return out;
  }

  int waitForClosedCall() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return closedCalls_ > 0; });
    return closedCalls_;
  }

  TestHost host_;
  CaptureChannel channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int closedCalls_ = 0;
};

TEST_F(ChannelTest, HelloCarriesTheTokenBytes) {
  ASSERT_TRUE(connect("s3cr\xC3\xA9t"));
  const auto hello = host_.readMessage();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, 1);
  EXPECT_EQ(hello->text(), "s3cr\xC3\xA9t");
  EXPECT_TRUE(channel_.isConnected());
}

TEST_F(ChannelTest, EmptyTokenGivesAFiveByteHello) {
  ASSERT_TRUE(connect(""));
  ASSERT_TRUE(channel_.sendNotice("n"));
  uint8_t bytes[11];
  ASSERT_TRUE(host_.readExact(bytes, sizeof bytes, 5000));
  const uint8_t expected[11] = {1, 0, 0, 0, 0, 4, 0, 0, 0, 1, 'n'};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

TEST_F(ChannelTest, FrameErrorAndNoticeFramingIsExact) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  const uint8_t packet[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(channel_.sendFrame(packet, sizeof packet, 1.5));
  ASSERT_TRUE(channel_.sendError("bad"));
  ASSERT_TRUE(channel_.sendNotice(""));
  uint8_t bytes[16 + 8 + 5];
  ASSERT_TRUE(host_.readExact(bytes, sizeof bytes, 5000));
  const uint8_t expected[] = {2,    0, 0, 0, 11, 0x3F, 0xF8, 0,   0,   0, 0, 0, 0, 0xAA, 0xBB,
                              0xCC, 3, 0, 0, 0,  3,    'b',  'a', 'd', 4, 0, 0, 0, 0};
  ASSERT_EQ(sizeof expected, 29u);
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}

TEST_F(ChannelTest, KeyLinesAreCutTrimmedAndJoinedAcrossReads) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  ASSERT_TRUE(host_.send("ke"));
  ASSERT_TRUE(host_.waitUntilReceived());  // the reader holds the half line
  ASSERT_TRUE(host_.send("y\nkey\r\n\r\n   \nkey  \r \n key\nKEY\n\nkey\nkey\nwait"));
  ASSERT_TRUE(host_.waitUntilReceived());
  ASSERT_TRUE(host_.send("ing\nend\n"));
  EXPECT_EQ(linesUntilEnd(), (std::vector<std::string>{"key", "key", "key", " key", "KEY", "key",
                                                       "key", "waiting"}));
}

TEST_F(ChannelTest, HostClosingCallsOnClosedOnceAndDisconnects) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  host_.closeClient();
  EXPECT_EQ(waitForClosedCall(), 1);
  for (int i = 0; i < 1000 && channel_.isConnected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(channel_.isConnected());
  EXPECT_FALSE(channel_.sendError("late"));
  channel_.close();
  EXPECT_EQ(closedCalls_, 1);
}

TEST_F(ChannelTest, CloseEndsTheStreamWithoutOnClosed) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  channel_.close();
  channel_.close();  // harmless twice
  EXPECT_FALSE(channel_.isConnected());
  EXPECT_FALSE(channel_.sendError("after close"));
  const uint8_t b = 1;
  EXPECT_FALSE(channel_.sendFrame(&b, 1, 0));
  EXPECT_TRUE(host_.waitForEnd());
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(closedCalls_, 0);
}

// The host stops reading but keeps its side open, so only the failed sends can end the
// connection: an error message that cannot be written changes nothing, a frame message does.
TEST_F(ChannelTest, FailedFrameSendDisconnectsAndFailedErrorDoesNot) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  host_.shutdownRead();
  EXPECT_FALSE(channel_.sendError("lost"));
  EXPECT_TRUE(channel_.isConnected());
  const uint8_t packet[4] = {1, 2, 3, 4};
  EXPECT_FALSE(channel_.sendFrame(packet, sizeof packet, 0));
  EXPECT_FALSE(channel_.isConnected());
  EXPECT_FALSE(channel_.sendFrame(packet, sizeof packet, 0));
  channel_.close();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(closedCalls_, 0) << "the host never closed its side";
}

// A host that keeps the connection open and never reads: a frame far larger than any socket
// buffer cannot go out, and the sender waiting for room is let go once the program's stop flag is
// set; the channel then counts as lost.
TEST_F(ChannelTest, StopReleasesASendHeldByAHostThatNeverReads) {
  std::atomic<bool> stop{false};
  channel_.releaseSendsOn(stop);
  ASSERT_TRUE(connect());
  const std::vector<uint8_t> packet(16 << 20, 0x11);
  auto sending = std::async(std::launch::async,
                            [&] { return channel_.sendFrame(packet.data(), packet.size(), 1); });
  ASSERT_TRUE(host_.waitUntilQueued(1));  // the send is under way, and nobody reads
  stop.store(true);
  const bool released = sending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!released) host_.closeClient();  // lets the stuck send fail so the test can end
  EXPECT_TRUE(released) << "the send still waits for the host after the stop";
  EXPECT_FALSE(sending.get());
  EXPECT_FALSE(channel_.isConnected());
  EXPECT_FALSE(channel_.sendError("late"));
}

TEST(ChannelConnect, PathLengthLimitAndMissingPath) {
  char dir[] = "/tmp/tcapXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  auto listenAt = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::listen(fd, 1);
    return fd;
  };
  const std::string base = std::string(dir) + "/";
  const std::string p103 = base + std::string(103 - base.size(), 'a');
  const std::string p104 = base + std::string(104 - base.size(), 'b');
  const int l103 = listenAt(p103);
  const int l104 = listenAt(p104);
  {
    CaptureChannel c;
    EXPECT_TRUE(c.connect(p103, "", {}, {}));
    c.close();
  }
  {
    CaptureChannel c;
    EXPECT_FALSE(c.connect(p104, "", {}, {}));
    pollfd p{l104, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "no connection is tried";
  }
  {
    CaptureChannel c;
    EXPECT_FALSE(c.connect(base + "missing", "", {}, {}));
    EXPECT_FALSE(c.isConnected());
    EXPECT_FALSE(c.sendError("x"));
  }
  ::close(l103);
  ::close(l104);
  ::unlink(p103.c_str());
  ::unlink(p104.c_str());
  ::rmdir(dir);
}

// On Linux an empty path names the abstract socket of all zero bytes, which any local process
// may bind: the token must never go there.
TEST(ChannelConnect, EmptyAddressNeverReachesTheAbstractNamespace) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;  // sun_path all zero: where the empty address would lead
  const bool bound =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  CaptureChannel c;
  EXPECT_FALSE(c.connect("", "secret", {}, {}));
  EXPECT_FALSE(c.isConnected());
  if (bound) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the abstract socket";
  }
  ::close(fd);
}

// A listener of another user gets no connection that carries the token.
TEST(ChannelConnect, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  char dir[] = "/tmp/tcapXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  ASSERT_EQ(::chmod(dir, 0777), 0);
  const std::string path = std::string(dir) + "/other.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The other user's host: exits with 1 when any byte reached it, 0 otherwise.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
      _exit(4);
    if (::write(ready[1], "r", 1) != 1) _exit(5);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) _exit(6);
    const int client = ::accept(fd, nullptr, nullptr);
    char byte;
    _exit(::recv(client, &byte, 1, 0) > 0 ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  CaptureChannel c;
  EXPECT_FALSE(c.connect(path, "secret", {}, {}));
  EXPECT_FALSE(c.isConnected());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the token reached the other user's listener";
  ::close(ready[0]);
  ::close(ready[1]);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// Messages from several threads at once arrive whole: each body is one byte value repeated.
TEST_F(ChannelTest, ConcurrentSendersKeepMessagesWhole) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::vector<uint8_t> body(static_cast<size_t>(1 + (i * 997) % 20000),
                                        static_cast<uint8_t>(t));
        if (t % 2 == 0) {
          channel_.sendFrame(body.data(), body.size(), t);
        } else {
          channel_.sendError(std::string(body.begin(), body.end()));
        }
      }
    });
  }
  int counts[kThreads] = {};
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto m = host_.readMessage();
    ASSERT_TRUE(m) << n;
    const size_t skip = m->type == 2 ? 8 : 0;
    ASSERT_GT(m->body.size(), skip);
    const uint8_t id = m->body[skip];
    ASSERT_LT(id, kThreads);
    for (size_t i = skip; i < m->body.size(); ++i) ASSERT_EQ(m->body[i], id);
    ++counts[id];
  }
  for (auto& s : senders) s.join();
  for (int c : counts) EXPECT_EQ(c, kEach);
}

// close while other threads send: every message the host sees is whole, and once close returns
// nothing more is written.
TEST_F(ChannelTest, CloseWhileSendingCutsNoMessageAfterwards) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  std::atomic<bool> closed{false};
  std::atomic<int> sentAfterClose{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      const std::vector<uint8_t> body(4096, 0x5A);
      for (int i = 0; i < 2000; ++i) {
        const bool wasClosed = closed.load();
        if (channel_.sendFrame(body.data(), body.size(), i) && wasClosed) ++sentAfterClose;
      }
    });
  }
  std::thread reader([this] {
    while (host_.readMessage(2000)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  channel_.close();
  closed.store(true);
  for (auto& s : senders) s.join();
  reader.join();
  EXPECT_EQ(sentAfterClose.load(), 0);
  EXPECT_FALSE(channel_.sendError("late"));
}

}  // namespace
}  // namespace tarnel
