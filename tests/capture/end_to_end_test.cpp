// The real tarnel-capture program started with its environment, against a host socket in the
// test and a virtual X server it captures: hello, configuration, decodable frames showing the
// captured colours, key requests, HEVC for large frames, window capture, exit codes and standard
// error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "capture/capture_program.h"
#include "capture/sck_capture.h"
#include "capture_test_support.h"
#include "x_test_server.h"

extern char** environ;

namespace tarnel {
namespace {

using test::base64Decode;
using test::FrameDecoder;
using test::jsonMember;
using test::Packet;
using test::TestHost;
using test::XvfbServer;

using test::kRootColour;
constexpr uint32_t kGreen = 0x20C040;

// A child process of the program with the given variables (null leaves one unset), on the X
// server named by display (none: DISPLAY unset).
class Child {
 public:
  Child(const char* channel, const char* capture, const XvfbServer* display = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("TARNEL_CAPTURE_CHANNEL=", 0) == 0 ||
          v.rfind("TARNEL_DESKTOP_CAPTURE=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    if (channel) env.push_back(std::string("TARNEL_CAPTURE_CHANNEL=") + channel);
    if (capture) env.push_back(std::string("TARNEL_DESKTOP_CAPTURE=") + capture);
    if (display) env.push_back("DISPLAY=" + display->display());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    char* argv[] = {const_cast<char*>(TARNEL_CAPTURE_BINARY), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, TARNEL_CAPTURE_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stderr_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or -1 when it did not end within the time.
  int wait(int timeoutMs = 30000) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Everything the program wrote to standard error (after it ended).
  std::string standardError() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(stderr_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
};

std::string channelJson(const std::string& path, const std::string& token = "tok-1") {
  return "{\"address\":\"" + path + "\",\"token\":\"" + token + "\"}";
}

// A virtual 1080p screen for the program to capture; the pointer, which the program draws,
// stays off the centre.
class EndToEndX : public test::XScreenTest {
 protected:
  EndToEndX() : XScreenTest(1920, 1080) {}
};

TEST_F(EndToEndX, StreamsDecodableFramesAndServesKeyRequests) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), "{}", &server_);
  ASSERT_TRUE(host.accept());
  const auto hello = host.readMessage();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, 1);
  EXPECT_EQ(hello->text(), "tok-1");

  const auto config = host.readPacket();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->kind, 2);
  EXPECT_EQ(config->sequence, 1u);
  EXPECT_EQ(config->width, 1920);
  EXPECT_EQ(config->height, 1080);
  const std::string json = config->payloadText();
  EXPECT_EQ(json.rfind("{\"codec\":\"avc1.", 0), 0u) << json;
  EXPECT_NE(json.find(",\"codedWidth\":1920,\"codedHeight\":1080,\"description\":\""),
            std::string::npos);
  FrameDecoder decoder(false, base64Decode(jsonMember(json, "description")));
  ASSERT_TRUE(decoder.ok());

  std::vector<uint32_t> numbers;
  uint32_t sequence = 1;
  auto next = [&]() -> std::optional<Packet> {
    auto p = host.readPacket();
    EXPECT_TRUE(p);
    if (!p) return p;
    EXPECT_EQ(p->sequence, ++sequence);
    EXPECT_EQ(p->width, 1920);
    EXPECT_DOUBLE_EQ(p->timeUs, p->prefixMs * 1000.0);
    EXPECT_TRUE(decoder.decode(p->payload, numbers)) << "packet " << p->sequence;
    return p;
  };
  const auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 1);

  // The screen stands still, so the capture delivers nothing new and the program re-sends its
  // retained frame, stamped with the time of the re-send, once 950 ms have passed since the last
  // frame packet.
  double previousMs = first->prefixMs;
  for (int i = 0; i < 2; ++i) {
    const auto p = next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, 0);
    EXPECT_GE(p->prefixMs - previousMs, kResendAfterMs) << "packet " << p->sequence;
    previousMs = p->prefixMs;
  }

  // The loop's re-send serves a key request; a re-send that was already on its way may come
  // first. Without the request the next key frame would be 600 frames away.
  ASSERT_TRUE(host.send("key\n"));
  bool sawKey = false;
  for (int i = 0; i < 2 && !sawKey; ++i) {
    const auto p = next();
    ASSERT_TRUE(p);
    sawKey = p->kind == 1;
  }
  EXPECT_TRUE(sawKey) << "no key frame after the request";

  ASSERT_GE(numbers.size(), 4u);
  EXPECT_EQ(decoder.width(), 1920);
  EXPECT_TRUE(test::nearYuv(decoder.centre(), test::videoYuv(kRootColour))) << "the root's colour";

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.standardError(), "");
}

TEST_F(EndToEndX, LargeFramesAreHevcAndHostClosingEndsWithZero) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), R"({"width":5120,"height":2880,"frameRate":10})",
              &server_);
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  const auto config = host.readPacket(60000);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->kind, 2);
  EXPECT_EQ(config->width, 5120);
  EXPECT_EQ(config->height, 2880);
  EXPECT_EQ(jsonMember(config->payloadText(), "codec"), "hvc1.1.6.L183.B0");
  FrameDecoder decoder(true, base64Decode(jsonMember(config->payloadText(), "description")));
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 3; ++i) {
    const auto p = host.readPacket(60000);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, i == 0 ? 1 : 0);
    ASSERT_TRUE(decoder.decode(p->payload, numbers));
  }
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(decoder.width(), 5120);
  EXPECT_TRUE(test::nearYuv(decoder.centre(), test::videoYuv(kRootColour)));
  host.closeClient();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.standardError(), "");
}

TEST_F(EndToEndX, InterruptEndsWithZero) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), R"({"width":320,"height":180})", &server_);
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  const auto config = host.readPacket();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->width, 320);
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(host.waitForEnd());
  EXPECT_EQ(child.standardError(), "");
}

// A host that keeps the channel open and stops reading fills the socket, so the encoder's
// output thread, then the frame handler, wait on it; SIGTERM must still end the program with 0.
TEST_F(EndToEndX, TerminateEndsWithZeroWhileTheHostNeverReads) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), "{}", &server_);
  test::ScreenAnimator animator(server_.display(), kRootColour, kGreen);  // frames keep coming
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  // Frames pile up until the socket is full; wait until the queue stops growing.
  ASSERT_TRUE(host.waitUntilQueued(1));
  for (int still = 0, last = -1, rounds = 0; still < 20 && rounds < 2000; ++rounds) {
    const int now = host.queuedBytes();
    still = now == last ? still + 1 : 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << "the program did not end";
  EXPECT_EQ(child.standardError(), "");
}

// An X server that stops answering holds the capture's grab in a reply; SIGTERM must still end
// the program with 0, without an error message for the host.
TEST_F(EndToEndX, TerminateEndsWithZeroWhileTheXServerStopsAnswering) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), R"({"frameRate":30})", &server_);
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  ASSERT_TRUE(host.readPacket());
  server_.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the next grab waits
  child.signal(SIGTERM);
  const int code = child.wait();
  server_.resume();
  EXPECT_EQ(code, 0) << "the program did not end";
  EXPECT_EQ(child.standardError(), "");
  for (auto m = host.readMessage(); m; m = host.readMessage()) {
    EXPECT_NE(m->type, 3) << m->text();
  }
}

// A window half covered by another is captured whole from the X server: the decoded picture
// shows the window's own colour where the other one lies over it.
TEST_F(EndToEndX, WindowCaptureShowsTheWindowsColour) {
  const xcb_window_t window = client_->window(200, 200, 640, 360, kGreen, "Green");
  client_->window(520, 200, 640, 360, 0xD02020, "Cover");
  TestHost host;
  const std::string request =
      R"({"kind":"window","sourceId":"window:)" + std::to_string(window) + R"("})";
  Child child(channelJson(host.path()).c_str(), request.c_str(), &server_);
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  const auto config = host.readPacket();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->kind, 2);
  EXPECT_EQ(config->width, 640);
  EXPECT_EQ(config->height, 360);
  FrameDecoder decoder(false, base64Decode(jsonMember(config->payloadText(), "description")));
  ASSERT_TRUE(decoder.ok());
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 3; ++i) {
    const auto p = host.readPacket();
    ASSERT_TRUE(p);
    ASSERT_TRUE(decoder.decode(p->payload, numbers));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(test::nearYuv(decoder.centre(), test::videoYuv(kGreen)))
      << decoder.centre()[0] << " " << decoder.centre()[1] << " " << decoder.centre()[2];
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.standardError(), "");
}

// Without DISPLAY nothing can be listed: the start fails with that text on the channel.
TEST(EndToEnd, WithoutADisplayTheStartFails) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), "{}");
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  const auto m = host.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  EXPECT_EQ(m->text(), kNoContentText);
  EXPECT_TRUE(host.waitForEnd());
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.standardError(), "");
}

// An unreadable request fails the start: one error message, then the end, exit code 1.
TEST(EndToEnd, UnreadableRequestSendsOneErrorAndExitsWithOne) {
  TestHost host;
  Child child(channelJson(host.path()).c_str(), R"({"kind":"window","sourceId":"window:1",})");
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(host.readMessage());
  const auto m = host.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 3);
  EXPECT_EQ(m->text().rfind("The capture request is not valid JSON: ", 0), 0u) << m->text();
  EXPECT_TRUE(host.waitForEnd()) << "no frame follows the error";
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.standardError(), "");
}

TEST(EndToEnd, MissingVariablesWriteOneLineAndExitWithOne) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, nullptr},
      {"", "{}"},
      {"{\"address\":\"/x\",\"token\":\"t\"}", nullptr},
      {"{\"address\":\"/x\",\"token\":\"t\"}", ""}};
  for (const auto& [channel, capture] : cases) {
    Child child(channel, capture);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.standardError(), "Missing TARNEL_CAPTURE_CHANNEL or TARNEL_DESKTOP_CAPTURE\n");
  }
}

TEST(EndToEnd, BadChannelConfigurationOrFailedConnectionExitWithOneSilently) {
  TestHost host;
  const std::string cases[] = {
      "{\"address\":\"" + host.path() + "\"}",  // no token
      "not json",
      channelJson(host.path() + ".missing"),         // nothing listens there
      channelJson("/tmp/" + std::string(120, 'x')),  // longer than a socket path
      channelJson(""),                               // no path at all
  };
  for (const std::string& channel : cases) {
    Child child(channel.c_str(), "{}");
    EXPECT_EQ(child.wait(), 1) << channel;
    EXPECT_EQ(child.standardError(), "") << channel;
  }
  EXPECT_FALSE(host.accept(0)) << "the configuration without a token never connects";
}

}  // namespace
}  // namespace tarnel
