// Calls of both sides that are answered without any message: argument checks, the fixed
// answers, and the state before anything was attached or started.
#include <gtest/gtest.h>

#include <string>

#include "framerelay/frame_relay.h"
#include "tests/framerelay/monitor/monitor_support.h"

namespace fr::test {
namespace {

TEST(MonitorArguments, AttachRefusesBadArgumentsAndUnknownServices) {
  const auto token = tokenFor(1);
  const std::string longName(128, 'a');
  struct Case {
    const char* what;
    const char* name;
    const uint8_t* token;
    int tokenLen;
    int pid;
  } cases[] = {
      {"owner pid 0", "svc", token.data(), 32, 0},
      {"negative pid", "svc", token.data(), 32, -5},
      {"31-byte token", "svc", token.data(), 31, 1},
      {"null token", "svc", nullptr, 32, 1},
      {"empty name", "", token.data(), 32, 1},
      {"null name", nullptr, token.data(), 32, 1},
      {"128-character name", longName.c_str(), token.data(), 32, 1},
  };
  for (const Case& c : cases) {
    // Prefilling the buffer shows that each refusal writes its own text; a call that returned -1
    // without a message would leave "unchanged" behind.
    char err[64] = "unchanged";
    EXPECT_EQ(fr_client_attach(c.name, c.token, c.tokenLen, c.pid, err, sizeof(err)), -1) << c.what;
    EXPECT_STREQ(err, "bad attach arguments") << c.what;
  }
  char err[128] = {};
  const std::string nobody = uniqueServiceName("nobody");
  EXPECT_EQ(fr_client_attach(nobody.c_str(), token.data(), 32, 1, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "bootstrap_look_up failed: unknown service name");
  // Five bytes hold four characters and the terminator, so "bootstrap_look_up failed..." must
  // arrive cut to "boot" and still terminated.
  char tiny[5] = "xxxx";
  EXPECT_EQ(fr_client_attach(nobody.c_str(), token.data(), 32, 1, tiny, sizeof(tiny)), -1);
  EXPECT_STREQ(tiny, "boot");
  // A null buffer with a non-zero size must still give -1, without a write through the pointer.
  EXPECT_EQ(fr_client_attach(nobody.c_str(), token.data(), 32, 1, nullptr, 10), -1);
}

TEST(MonitorArguments, ViewingSideBeforeAnyAttachReportsNothing) {
  fr_client_stats s;
  // The 0xAB fill makes a counter that was left unwritten show up in the comparison with zero
  // below.
  std::memset(&s, 0xAB, sizeof(s));
  fr_client_get_stats(&s);
  fr_client_stats zero{};
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof(s)), 0);
  fr_client_get_stats(nullptr);
  uint64_t list[2];
  EXPECT_EQ(fr_client_list(list, 2), 0);
  EXPECT_EQ(fr_client_list(list, 0), 0);
  const uint32_t ids[1] = {1};
  EXPECT_EQ(fr_client_ring_state(1, 1, 1, ids), 0);
  EXPECT_EQ(fr_client_use_begin(1, 1, 0), -1);
  // No lease was handed out, since the begin above gave -1; ending an unknown one must simply
  // return.
  fr_client_use_end(1);
  EXPECT_EQ(fr_client_add_handles(), -1);
}

TEST(MonitorArguments, OwningSideBeforeStartAndItsFixedAnswers) {
  const auto token = tokenFor(1);
  EXPECT_EQ(fr_mon_take_attach(token.data(), 32, 0), -4);
  // The short token gives -1 where the full one gave -4, so the length is judged before the
  // question of whether the side was started.
  EXPECT_EQ(fr_mon_take_attach(token.data(), 31, 0), -1);
  // An id that names no peer reads as 2, the same state a peer has once its viewer is dead.
  EXPECT_EQ(fr_mon_peer_state(1), 2);
  EXPECT_EQ(fr_mon_peer_state(-3), 2);
  // With nothing started, closing a peer and stopping have nothing to undo and must just return.
  fr_mon_close_peer(1);
  fr_mon_stop();
  uint32_t ids[4];
  EXPECT_EQ(fr_mon_export(1, 1, 1, 0, ids, 0, 4), -1);
  char err[64] = {};
  EXPECT_EQ(fr_mon_open_peer(0, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "macOS peers attach over Mach");
}

}  // namespace
}  // namespace fr::test
