// The capture channel against a host socket in the test: framing byte for byte, line handling
// on the reader thread, close behaviour and whole messages under concurrent senders.
#include "capture/capture_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the reader see the half
  ASSERT_TRUE(host_.send("y\nkey\r\n\r\n   \nkey  \r \n key\nKEY\n\nkey\nkey\nwait"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

TEST_F(ChannelTest, FailedFrameSendDisconnects) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(host_.readMessage());
  host_.closeClient();
  waitForClosedCall();
  std::vector<uint8_t> big(1 << 20);
  EXPECT_FALSE(channel_.sendFrame(big.data(), big.size(), 0));
  EXPECT_FALSE(channel_.isConnected());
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
