// The owning side with the real copy engine rings, against the library's own viewing side and
// against raw viewers written on the message layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "framerelay/frame_relay.h"
#include "framerelay/state.h"
#include "tests/framerelay/monitor/monitor_support.h"

namespace fr::test {
namespace {

// Runs the real owning side on a manual clock with a ring of three 64 by 32 surfaces. A viewer
// attaches by name, the attach waits as pending until it is claimed by token, and the claim gives
// the peer id that exports go to. Peer state 0 is ok, 1 is waiting to resend and 2 is dead or
// unknown.
class OwnerSide : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the start, so that times the owning side takes come from the manual clock
    // from the beginning.
    setClockForTesting(&manualClock);
    char err[128] = {};
    ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
    ring = OwnerRing::make(64, 32, 3, 11);
    before = monitorEngineCountsForTesting();
  }
  void TearDown() override {
    // The viewer lets go first, then the owner stops, and settling lets their remaining work
    // finish before the ring whose surfaces they share is destroyed.
    fr_client_detach();
    fr_mon_stop();
    settle();
    fr_ring_destroy(ring.id);
    setClockForTesting(nullptr);
  }
  // A raw viewer whose attach has been claimed; its peer id.
  int claimedRawViewer(RawViewer& v, int seed) {
    EXPECT_EQ(v.attach(name, tokenFor(seed)), platform::kMsgOk);
    // The attach must have been handled before it can be claimed; a claim that finds nothing
    // pending returns 0.
    settle();
    return fr_mon_take_attach(tokenFor(seed).data(), kTokenBytes, ::getpid());
  }
  // Returns how many surfaces were put in the message, the smaller of the capacity and the ring's
  // three slots, or -1 when refused.
  int exportRing(int peer, int capacity = 32) {
    uint32_t ids[32] = {};
    return fr_mon_export(peer, ring.id, ring.generation, 0, ids, 0, capacity);
  }

  // Exports to a raw viewer that never reads until a send fails.
  void fillUntilRetrying(int peer) {
    // An export returns 3 even when its message does not get through, because the outcome of the
    // send shows only in the peer state after settling. The limit of 500 rounds ends the loop if
    // the queue never fills, and the check after it then fails.
    for (int i = 0; i < 500 && fr_mon_peer_state(peer) == 0; ++i) {
      ASSERT_EQ(exportRing(peer), 3);
      settle();
    }
    ASSERT_EQ(fr_mon_peer_state(peer), 1);
  }

  std::string name = uniqueServiceName("owner");
  OwnerRing ring;
  MonitorEngineCounts before;
};

TEST_F(OwnerSide, ViewerSeesTheOwnersPixelsAndItsLeasesShowOnTheRing) {
  const auto token = tokenFor(5);
  char err[128] = {};
  ASSERT_EQ(fr_client_attach(name.c_str(), token.data(), kTokenBytes, ::getpid(), err, sizeof(err)),
            0)
      << err;
  settle();
  const int peer = fr_mon_take_attach(token.data(), kTokenBytes, ::getpid());
  ASSERT_GE(peer, 1);
  EXPECT_EQ(fr_mon_peer_state(peer), 0);
  uint32_t ids[32] = {};
  // Capacity 8 is more than the ring has, so the result is its three slots.
  ASSERT_EQ(fr_mon_export(peer, ring.id, ring.generation, 0, ids, 0, 8), 3);
  settle();
  EXPECT_EQ(fr_client_ring_state(ring.id, ring.generation, 3, ids), 1);
  uint64_t listed[4] = {};
  ASSERT_EQ(fr_client_list(listed, 4), 1);
  EXPECT_EQ(listed[0], (uint64_t(ring.generation) << 32) | uint32_t(ring.id));

  platform::Surface* s = nullptr;
  ASSERT_EQ(fr_client_surface(ring.id, ring.generation, 2, &s, 8), 0);
  // Mismatches are added up so that a bad surface gives one failure and not up to 64 * 32 = 2048.
  // Rows are stepped by bytesPerRow, which may be more than width * 4.
  int wrong = 0;
  for (int y = 0; y < ring.height; ++y)
    for (int x = 0; x < ring.width; ++x)
      wrong += std::memcmp(s->baseAddress() + y * s->bytesPerRow() + x * 4,
                           pixelAt(x, y, 11).data(), 4) != 0;
  EXPECT_EQ(wrong, 0);

  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 1), 0);
  // The lease is taken on the viewing side and seen through the ring on the owning side, with no
  // message in between. Only the leased slot changes, so the owner can still tell which slots are
  // free.
  const int lease = fr_client_use_begin(ring.id, ring.generation, 1);
  ASSERT_GE(lease, 1);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 1), 1);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), 0);
  fr_client_use_end(lease);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 1), 0);
  EXPECT_EQ(fr_mon_peer_state(peer), 0);
}

TEST_F(OwnerSide, ExportSendsTheSurfacesMessageLayoutForCapacitySurfaces) {
  RawViewer v;
  const int peer = claimedRawViewer(v, 1);
  ASSERT_GE(peer, 1);
  uint32_t ids[32] = {};
  ASSERT_EQ(fr_mon_export(peer, ring.id, ring.generation, 0, ids, 0, 2), 2);
  // Only two ids are written although the ring has three slots; the third entry keeps its initial
  // zero.
  EXPECT_EQ(ids[2], 0u);
  settle();
  std::vector<uint8_t> m;
  ASSERT_EQ(v.receive(m), platform::kMsgOk);
  EXPECT_EQ(getU32(m.data()), kMonitorMessageBits);
  // The descriptors start at 28 and take 12 bytes each, so the block starts at 28 + 24 = 52. It
  // has four words and room for 32 ids, 16 + 128 = 144 bytes, which makes 196.
  EXPECT_EQ(getU32(m.data() + 4), 196u);
  EXPECT_EQ(getU32(m.data() + 24), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m[28 + 12 * i + 10], platform::kMsgTypePortSend);
    EXPECT_EQ(m[28 + 12 * i + 11], platform::kDescriptorPort);
    // On arrival the first word of each descriptor is a file descriptor of this process, and the
    // surface is looked up from it. The lookup returns a reference that must be released.
    platform::Surface* s = platform::Surface::lookupFromFd(int(getU32(m.data() + 28 + 12 * i)));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id(), ids[i]);
    s->release();
  }
  const uint8_t* b = m.data() + surfacesBlockOffset(2);
  EXPECT_EQ(getU32(b), kSurfacesCode);
  EXPECT_EQ(getU32(b + 4), uint32_t(ring.id));
  EXPECT_EQ(getU32(b + 8), ring.generation);
  EXPECT_EQ(getU32(b + 12), 2u);
  EXPECT_EQ(getU32(b + 16), ids[0]);
  EXPECT_EQ(getU32(b + 20), ids[1]);
  // The id array has a fixed length of 32, and the entries past the count are sent as zero.
  for (int i = 2; i < 32; ++i) EXPECT_EQ(getU32(b + 16 + 4 * i), 0u);
  // Closes the descriptors that came with the message.
  platform::destroyMessage(m.data());
  EXPECT_EQ(v.receive(m), platform::kRcvTimedOut);
}

// A genuine send right to a raw viewer's reply port, obtained the way an owner gets one.
PortName sendRightTo(RawViewer& v) {
  // The scratch owner takes the viewer's attach as any owner would. Clearing its `viewer`
  // afterwards hands the right to the caller, so that it does not go away with the scratch owner.
  RawOwner scratch;
  const auto token = tokenFor(77);
  EXPECT_EQ(v.attach(scratch.name, token), platform::kMsgOk);
  scratch.takeAttach(token);
  const PortName send = scratch.viewer;
  scratch.viewer = platform::kNoPort;
  return send;
}

TEST_F(OwnerSide, MessagesThatAreNotAttachesAreRejectedWithTheirRights) {
  PortName service = platform::kNoPort;
  ASSERT_EQ(platform::bootstrapLookUp(name.c_str(), &service), platform::kBootstrapSuccess);
  RawViewer v;
  const int fdsBefore = openDescriptorCount();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int reply = static_cast<int>(sendRightTo(v));
  // A valid attach that the variants below are copied from. Where the length changes, the size
  // word at 4 changes with it, so the size check of the message layer is not what stops them.
  auto good = RawViewer::attachMessage(0, 0, platform::kMsgTypePortSend, tokenFor(9));
  auto longer = good;
  longer.resize(80);
  putU32(longer, 4, 80);
  auto code = good;
  putU32(code, kAttachCodeOffset, kSurfacesCode);
  auto two = good;
  putU32(two, 24, 2);
  auto simple = good;
  putU32(simple, 0, 0x13);
  auto large = good;
  large.resize(200);
  putU32(large, 4, 200);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
  };
  // The variant that claims two descriptors is used twice: with two, where the message agrees with
  // itself but is no attach, and with one, where count and descriptors differ. The pipe case sends
  // the valid bytes unchanged, so only the kind of descriptor is wrong.
  const std::vector<Case> cases = {
      {"longer than an attach", longer, {reply}},
      {"another code", code, {reply}},
      {"two descriptors", two, {reply, reply}},
      {"not complex", simple, {}},
      {"too large for the buffer", large, {reply}},
      {"a pipe instead of a reply port", good, {p[0]}},
      {"count differs from the descriptors", two, {reply}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(rawSend(int(service), c.bytes, c.fds), 0) << c.what;
    // Settling after every case ties a wrong pending count to the case that caused it.
    settle();
    EXPECT_EQ(monitorEngineCountsForTesting().pending, before.pending) << c.what;
  }
  EXPECT_EQ(monitorEngineCountsForTesting().rejected - before.rejected, cases.size());
  ::close(reply);
  ::close(p[0]);
  ::close(p[1]);
  // The test has closed its own three descriptors by now, so the count matches only if the owning
  // side closed each one it received. `service` was looked up before the baseline and is therefore
  // released after this check.
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
  platform::releaseSendRight(service);
}

TEST_F(OwnerSide, PendingKeepsTheNewestSixteenAndExpiresOldOnesWhenAnotherArrives) {
  std::vector<std::unique_ptr<RawViewer>> viewers;
  for (int i = 1; i <= 17; ++i) {
    viewers.push_back(std::make_unique<RawViewer>());
    ASSERT_EQ(viewers.back()->attach(name, tokenFor(i)), platform::kMsgOk);
    // Settling each time fixes the order of arrival, which decides who is pushed out. The
    // seventeenth attach displaces the first, so token 1 is no longer found and token 2 still is.
    settle();
  }
  EXPECT_EQ(monitorEngineCountsForTesting().pending, kMaxPendingAttaches);
  EXPECT_EQ(fr_mon_take_attach(tokenFor(1).data(), kTokenBytes, 0), 0);
  // Process id 0 claims without checking the process. Peer ids follow the order of the claims, not
  // of the arrivals: the viewer that came last is claimed first and gets the lower id.
  const int a = fr_mon_take_attach(tokenFor(17).data(), kTokenBytes, 0);
  const int b = fr_mon_take_attach(tokenFor(2).data(), kTokenBytes, 0);
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);

  RawViewer early, late;
  ASSERT_EQ(early.attach(name, tokenFor(40)), platform::kMsgOk);
  settle();
  advanceClock(kAttachExpiryNs + 1);
  // 14 left after the two claims, and the early one: nothing purged until another arrives.
  EXPECT_EQ(monitorEngineCountsForTesting().pending, 15u);
  ASSERT_EQ(late.attach(name, tokenFor(41)), platform::kMsgOk);
  settle();
  // The arrival of `late` clears the 14 older attaches and the early one, leaving only itself.
  EXPECT_EQ(monitorEngineCountsForTesting().pending, 1u);
  EXPECT_EQ(fr_mon_take_attach(tokenFor(40).data(), kTokenBytes, 0), 0);
  EXPECT_GE(fr_mon_take_attach(tokenFor(41).data(), kTokenBytes, 0), 1);
}

TEST_F(OwnerSide, ClaimsCheckTheTokenAndTheProcess) {
  const auto token = tokenFor(3);
  // 0 says that no such attach is pending, which may change later, while -1 stands for a claim
  // that is wrong in itself, such as a token of 31 bytes.
  EXPECT_EQ(fr_mon_take_attach(token.data(), kTokenBytes, 0), 0);
  EXPECT_EQ(fr_mon_take_attach(token.data(), 31, 0), -1);
  EXPECT_EQ(fr_mon_take_attach(nullptr, kTokenBytes, 0), -1);
  RawViewer v1, v2, v3;
  ASSERT_EQ(v1.attach(name, token), platform::kMsgOk);
  settle();
  // A claim with the wrong process id also uses up the pending attach, which is why the correct
  // claim after it finds nothing.
  EXPECT_EQ(fr_mon_take_attach(token.data(), kTokenBytes, ::getpid() + 1), -1);
  EXPECT_EQ(fr_mon_take_attach(token.data(), kTokenBytes, ::getpid()), 0);
  // Two attaches with the same token are kept side by side, and each claim takes one of them.
  ASSERT_EQ(v2.attach(name, token), platform::kMsgOk);
  ASSERT_EQ(v3.attach(name, token), platform::kMsgOk);
  settle();
  const int first = fr_mon_take_attach(token.data(), kTokenBytes, 0);
  const int second = fr_mon_take_attach(token.data(), kTokenBytes, ::getpid());
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(fr_mon_peer_state(second), 0);
  fr_mon_close_peer(second);
  EXPECT_EQ(fr_mon_peer_state(second), 2);
  EXPECT_EQ(exportRing(second), -1);
  fr_mon_stop();
  // After a stop the answer is -4 and not 0, so a caller that keeps asking can tell that no attach
  // will come.
  EXPECT_EQ(fr_mon_take_attach(token.data(), kTokenBytes, 0), -4);
  EXPECT_EQ(exportRing(first), -1);
}

TEST_F(OwnerSide, ExportChecksItsArguments) {
  RawViewer v;
  const int peer = claimedRawViewer(v, 1);
  uint32_t ids[4] = {};
  EXPECT_EQ(fr_mon_export(peer, 0, ring.generation, 0, ids, 0, 4), -1);
  EXPECT_EQ(fr_mon_export(peer, 256, ring.generation, 0, ids, 0, 4), -1);
  EXPECT_EQ(fr_mon_export(peer, ring.id, ring.generation, 0, nullptr, 0, 4), -1);
  EXPECT_EQ(fr_mon_export(peer, ring.id, ring.generation, 0, ids, 0, 0), -1);
  EXPECT_EQ(fr_mon_export(peer + 100, ring.id, ring.generation, 0, ids, 0, 4), -1);
  // Any id from 1 to 255 other than the fixture's ring will do. From 255 the test steps down to
  // 254, since 256 would be refused for its range and not for being unknown.
  EXPECT_EQ(fr_mon_export(peer, ring.id == 255 ? 254 : ring.id + 1, 1, 0, ids, 0, 4), -1);
  EXPECT_EQ(fr_mon_peer_state(peer + 100), 2);
}

TEST_F(OwnerSide, AViewerWhoseReplyPortIsGoneIsDeadAtTheFirstSend) {
  RawViewer v;
  const int peer = claimedRawViewer(v, 1);
  v.close();
  // The export itself succeeds, as the missing receiver is noticed only when the message is sent.
  // Unlike a full queue, this is final at once and leaves no timer behind.
  EXPECT_EQ(exportRing(peer), 3);
  settle();
  EXPECT_EQ(fr_mon_peer_state(peer), 2);
  EXPECT_EQ(exportRing(peer), -1);
  EXPECT_EQ(monitorEngineQueueForTesting()->pendingTimers(), 0u);
}

TEST_F(OwnerSide, AViewerThatStaysFullIsRetriedTwiceASecondApartThenDead) {
  RawViewer v;
  const int peer = claimedRawViewer(v, 1);
  // The first attempt has failed here. The second comes one delay later and the third after
  // another; when that fails too, the peer is dead. A peer thus gets three attempts in all.
  fillUntilRetrying(peer);
  EXPECT_EQ(monitorEngineQueueForTesting()->pendingTimers(), 1u);
  advanceClock(kResendDelayNs - 1);
  EXPECT_EQ(fr_mon_peer_state(peer), 1);
  advanceClock(1);
  EXPECT_EQ(fr_mon_peer_state(peer), 1);  // second attempt failed too
  // The state is 1 both before and after the second attempt, so the pending timer is what shows
  // that a third has been scheduled.
  EXPECT_EQ(monitorEngineQueueForTesting()->pendingTimers(), 1u);
  advanceClock(kResendDelayNs);
  EXPECT_EQ(fr_mon_peer_state(peer), 2);
  EXPECT_EQ(monitorEngineQueueForTesting()->pendingTimers(), 0u);
  EXPECT_EQ(exportRing(peer), -1);
}

TEST_F(OwnerSide, ARetryThatGetsThroughReturnsThePeerToOk) {
  RawViewer v;
  const int peer = claimedRawViewer(v, 1);
  fillUntilRetrying(peer);
  std::vector<uint8_t> m;
  int drained = 0;
  // Emptying the queue makes room for the retry. Each message is destroyed to close the
  // descriptors it brought.
  while (v.receive(m) == platform::kMsgOk) {
    platform::destroyMessage(m.data());
    ++drained;
  }
  EXPECT_GT(drained, 0);
  advanceClock(kResendDelayNs);
  EXPECT_EQ(fr_mon_peer_state(peer), 0);
  // The message that could not be sent earlier arrives now without a new export. With three
  // surfaces its size is 28 + 36 + 144 = 208.
  ASSERT_EQ(v.receive(m), platform::kMsgOk);
  EXPECT_EQ(getU32(m.data() + 4), surfacesMessageSize(3));
  platform::destroyMessage(m.data());
}

TEST_F(OwnerSide, StopReleasesEveryRightAndStartChecksInAgain) {
  // The instance started by SetUp is stopped first, so the baselines are those of a side that is
  // not running.
  fr_mon_stop();
  settle();
  const int fdsBefore = openDescriptorCount();
  const size_t liveBefore = platform::Surface::liveCount();
  {
    char err[128] = {};
    ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
    // Covers the three things a stop has to let go of: a claimed peer, a peer with a resend
    // scheduled, and an attach nobody has claimed. The inner scope ends the viewers before the
    // descriptors are counted.
    RawViewer claimed, pending, full;
    ASSERT_GE(claimedRawViewer(claimed, 1), 1);
    const int fullPeer = claimedRawViewer(full, 2);
    fillUntilRetrying(fullPeer);
    ASSERT_EQ(pending.attach(name, tokenFor(3)), platform::kMsgOk);
    settle();
    EXPECT_EQ(monitorEngineCountsForTesting().pending, 1u);
    fr_mon_stop();
    settle();
    EXPECT_EQ(monitorEngineCountsForTesting().peers, 0u);
    EXPECT_EQ(monitorEngineCountsForTesting().pending, 0u);
    PortName none = platform::kNoPort;
    EXPECT_EQ(platform::bootstrapLookUp(name.c_str(), &none), platform::kBootstrapUnknownService);
    // The scheduled retry finds the side stopped and lets its surfaces go.
    advanceClock(kResendDelayNs);
    EXPECT_EQ(monitorEngineQueueForTesting()->pendingTimers(), 0u);
    // Drain what the raw viewers hold, so only the owner's descriptors are counted.
    std::vector<uint8_t> m;
    for (RawViewer* v : {&claimed, &full}) {
      while (v->receive(m) == platform::kMsgOk) platform::destroyMessage(m.data());
    }
  }
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
  EXPECT_EQ(platform::Surface::liveCount(), liveBefore);
  char err[128] = {};
  // The name can be checked in again after the stop, and TearDown finds a running side as in the
  // other tests.
  ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
}

TEST_F(OwnerSide, StartRightAfterStopChecksTheNameInAgain) {
  // No settling between the two: the stop itself must have given the name back.
  for (int i = 0; i < 50; ++i) {
    fr_mon_stop();
    char err[128] = {};
    ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << "round " << i << ": " << err;
  }
  RawViewer v;
  // An attach that is claimed shows that the last instance really serves the name and has not
  // merely checked it in.
  EXPECT_GE(claimedRawViewer(v, 4), 1);
}

TEST_F(OwnerSide, StartChecksTheNameAndStartsOnce) {
  fr_mon_stop();
  char err[128] = {};
  const std::string base = uniqueServiceName("n") + std::string(200, 'n');
  // 128 characters are refused here, and the first 127 of the same string are accepted further
  // down, which pins the limit.
  EXPECT_EQ(fr_mon_start(base.substr(0, 128).c_str(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "bad rendezvous name");
  EXPECT_EQ(fr_mon_start("", err, sizeof(err)), -1);
  EXPECT_EQ(fr_mon_start(nullptr, err, sizeof(err)), -1);

  PortName squatter = platform::kNoPort;
  const std::string taken = uniqueServiceName("taken");
  // The name is taken by a port of the test, so the start gets past the name check and fails at
  // the check-in, with a different error text.
  ASSERT_EQ(platform::bootstrapCheckIn(taken.c_str(), &squatter), platform::kBootstrapSuccess);
  EXPECT_EQ(fr_mon_start(taken.c_str(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "bootstrap_check_in failed: service name already in use");
  platform::destroyReceiveRight(squatter);

  const std::string longest = base.substr(0, 127);
  ASSERT_EQ(fr_mon_start(longest.c_str(), err, sizeof(err)), 0) << err;
  const std::string other = uniqueServiceName("other");
  // Starting while already running returns 0 but changes nothing: the new name is not checked in
  // and the first one can still be found.
  EXPECT_EQ(fr_mon_start(other.c_str(), err, sizeof(err)), 0);
  PortName none = platform::kNoPort;
  EXPECT_EQ(platform::bootstrapLookUp(other.c_str(), &none), platform::kBootstrapUnknownService);
  PortName found = platform::kNoPort;
  EXPECT_EQ(platform::bootstrapLookUp(longest.c_str(), &found), platform::kBootstrapSuccess);
  platform::releaseSendRight(found);
}

}  // namespace
}  // namespace fr::test
