// The viewing side against an owner written directly on the message layer, so that every shape
// of surfaces message, right or wrong, can be sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "framerelay/frame_relay.h"
#include "framerelay/state.h"
#include "tests/framerelay/monitor/monitor_support.h"

namespace fr::test {
namespace {

// Returns a copy, so a test can hold an earlier snapshot and subtract it. Running counts such as
// received and rejected are compared with `before`, while generations, attached and activeLeases
// are read as they stand.
fr_client_stats stats() {
  fr_client_stats s;
  fr_client_get_stats(&s);
  return s;
}

// The test plays the owner itself. The viewing side attaches to `owner.name`, the owner takes that
// attach to get a send right to the viewer's reply port, and each test then sends surfaces
// messages on it. The process id given at attach is the test's own, so messages sent from here
// count as the owner's.
class ClientSide : public ::testing::Test {
 protected:
  void SetUp() override { attachAs(::getpid()); }
  // The process id is the one the viewing side will accept messages from. takeAttach has to follow
  // the attach, since it fills `owner.viewer`, without which nothing can be sent back.
  void attachAs(int enginePid) {
    char err[128] = {};
    ASSERT_EQ(fr_client_attach(owner.name.c_str(), token.data(), kTokenBytes, enginePid, err,
                               sizeof(err)),
              0)
        << err;
    owner.takeAttach(token);
    // Taken after the attach, so a test that attaches again also gets a new baseline.
    before = stats();
  }
  void TearDown() override {
    // Detaching and settling come before the releases, so that messages still under way are dealt
    // with while the surfaces exist.
    fr_client_detach();
    settle();
    for (auto* s : surfaces) s->release();
  }
  // The fixture keeps the reference and releases it in TearDown; tests use the pointer without
  // releasing it.
  platform::Surface* surface(uint8_t value) {
    surfaces.push_back(solidSurface(16, 8, value));
    return surfaces.back();
  }

  RawOwner owner;
  std::array<uint8_t, kTokenBytes> token = tokenFor(1);
  fr_client_stats before{};
  std::vector<platform::Surface*> surfaces;
};

TEST_F(ClientSide, StoresReplacesListsAndConfirmsGenerations) {
  auto* a = surface(1);
  auto* b = surface(2);
  auto* c = surface(3);
  // The arguments after the surfaces are ring and generation. The second, identical send replaces
  // the first entry instead of adding one, so four received messages leave three generations
  // holding 2 + 1 + 1 = 4 surfaces.
  ASSERT_EQ(owner.send({a, b}, 3, 7), platform::kMsgOk);
  ASSERT_EQ(owner.send({a, b}, 3, 7), platform::kMsgOk);
  ASSERT_EQ(owner.send({c}, 3, 9), platform::kMsgOk);
  ASSERT_EQ(owner.send({c}, 2, 50), platform::kMsgOk);
  settle();
  const fr_client_stats s = stats();
  EXPECT_EQ(s.received - before.received, 4u);
  EXPECT_EQ(s.rejected, before.rejected);
  EXPECT_EQ(s.generations, 3u);
  EXPECT_EQ(s.surfacesHeld, 4u);
  EXPECT_EQ(s.attached, 1u);

  uint64_t list[4] = {};
  // A short list is filled as far as it goes and the count written is returned. Each entry has the
  // generation in the high half and the ring in the low half. Ring 2 comes before ring 3 although
  // its generation, 50, makes the larger number.
  ASSERT_EQ(fr_client_list(list, 2), 2);
  EXPECT_EQ(list[0], (uint64_t(50) << 32) | 2);
  EXPECT_EQ(list[1], (uint64_t(7) << 32) | 3);
  EXPECT_EQ(fr_client_list(list, 4), 3);
  EXPECT_EQ(fr_client_list(nullptr, 4), 0);

  const uint32_t ids[2] = {a->id(), b->id()};
  const uint32_t swapped[2] = {b->id(), a->id()};
  // 1 means the generation is held with exactly these ids in this order, 0 that it is not held,
  // and -1 that the ids or the count disagree or an argument is out of range. Generation 8 was
  // never sent, hence 0 and not -1.
  struct Case {
    int ring;
    uint32_t generation;
    int n;
    const uint32_t* ids;
    int expected;
  } cases[] = {
      {3, 7, 2, ids, 1},   {3, 7, 2, swapped, -1}, {3, 7, 1, ids, -1}, {3, 8, 2, ids, 0},
      {3, 7, 33, ids, -1}, {3, 7, 2, nullptr, -1}, {0, 7, 2, ids, -1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(fr_client_ring_state(k.ring, k.generation, k.n, k.ids), k.expected)
        << k.ring << "/" << k.generation << " n " << k.n;
  }

  platform::Surface* out[2] = {};
  // The last argument must give room for a pointer: 8 is accepted, 4 is not. Valid indexes for
  // this generation are 0 and 1.
  EXPECT_EQ(fr_client_surface(3, 7, 1, out, 8), 0);
  EXPECT_EQ(out[0], b);  // the same surface maps to one object in a process
  EXPECT_EQ(fr_client_surface(3, 7, 1, out, 4), -1);
  EXPECT_EQ(fr_client_surface(3, 7, 2, out, 8), -1);
  EXPECT_EQ(fr_client_surface(3, 7, -1, out, 8), -1);
  EXPECT_EQ(fr_client_surface(3, 8, 0, out, 8), -1);
}

TEST_F(ClientSide, MalformedAndTooLargeMessagesAreRejectedWithTheirRights) {
  auto* a = surface(1);
  // The baselines are taken once `a` exists, so a descriptor or surface left over from a rejected
  // message shows as a difference at the end.
  const int fdsBefore = openDescriptorCount();
  const size_t liveBefore = platform::Surface::liveCount();
  struct Case {
    const char* what;
    int descriptors;
    void (*edit)(std::vector<uint8_t>& m, uint32_t n);
  };
  // Each edit spoils one thing in a message that is otherwise well formed. In the block after the
  // descriptors the code is at 0, the ring at 4 and the count at 12. The 33 descriptors need no
  // edit, being one more than the 32 ids the block has room for.
  const Case cases[] = {
      {"33 descriptors", 33, nullptr},
      {"count differs from the descriptors", 2,
       [](std::vector<uint8_t>& m, uint32_t n) { putU32(m, surfacesBlockOffset(n) + 12, n + 1); }},
      {"ring 0", 1,
       [](std::vector<uint8_t>& m, uint32_t n) { putU32(m, surfacesBlockOffset(n) + 4, 0); }},
      {"ring 256", 1,
       [](std::vector<uint8_t>& m, uint32_t n) { putU32(m, surfacesBlockOffset(n) + 4, 256); }},
      {"another code", 1,
       [](std::vector<uint8_t>& m, uint32_t n) { putU32(m, surfacesBlockOffset(n), kAttachCode); }},
      {"a size of its own", 1,
       [](std::vector<uint8_t>& m, uint32_t) {
         // The header size is changed along with the length, and both stay multiples of 4. The
         // message layer therefore delivers the message and the viewing side has to refuse it.
         m.resize(m.size() + 4);
         putU32(m, 4, uint32_t(m.size()));
       }},
      {"too large for the buffer", 1,
       [](std::vector<uint8_t>& m, uint32_t) {
         m.resize(700);
         putU32(m, 4, 700);
       }},
  };
  for (const Case& c : cases) {
    std::vector<PortName> ports;
    std::vector<uint32_t> ids;
    // Each slot gets a descriptor of its own for the same surface, because sending gives every one
    // of them away.
    for (int i = 0; i < c.descriptors; ++i) {
      ports.push_back(platform::adoptDescriptor(a->createFd()));
      ids.push_back(a->id());
    }
    auto m = owner.surfacesMessage(ports, ids, 3, 7);
    if (c.edit) c.edit(m, uint32_t(c.descriptors));
    ASSERT_EQ(platform::sendMessage(m.data()), platform::kMsgOk) << c.what;
  }
  // Shapes the message layer itself refuses to deliver: descriptors that do not match the count.
  const int viewerSocket = static_cast<int>(owner.viewer);
  auto twoClaimed = owner.surfacesMessage({0, 0}, {a->id(), a->id()}, 3, 7);
  // rawSend leaves the descriptor with the caller, so one is enough for both sends and is closed
  // afterwards.
  const int one = a->createFd();
  ASSERT_EQ(rawSend(viewerSocket, twoClaimed, {one}), 0);
  auto plain = owner.surfacesMessage({}, {}, 3, 7);
  putU32(plain, 0, 0x13);
  ASSERT_EQ(rawSend(viewerSocket, plain, {one}), 0);
  ::close(one);
  settle();

  const fr_client_stats s = stats();
  // Seven table cases and two raw sends make nine. Messages that the layer refuses to deliver are
  // counted as rejected too.
  EXPECT_EQ(s.rejected - before.rejected, std::size(cases) + 2);
  EXPECT_EQ(s.received, before.received);
  EXPECT_EQ(s.generations, 0u);
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
  EXPECT_EQ(platform::Surface::liveCount(), liveBefore);
}

TEST_F(ClientSide, PortsThatNameNoSurfaceOrAnotherOneAreStoredAsMismatched) {
  auto* a = surface(1);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The read end of a pipe is a valid descriptor, so it travels normally and fails only when a
  // surface is looked up from it. The second message does carry a surface, but under an id one
  // higher than its own.
  auto notASurface = owner.surfacesMessage({platform::adoptDescriptor(p[0])}, {a->id()}, 4, 1);
  ASSERT_EQ(platform::sendMessage(notASurface.data()), platform::kMsgOk);
  auto wrongId =
      owner.surfacesMessage({platform::adoptDescriptor(a->createFd())}, {a->id() + 1}, 4, 2);
  ASSERT_EQ(platform::sendMessage(wrongId.data()), platform::kMsgOk);
  ::close(p[1]);
  settle();
  const fr_client_stats s = stats();
  EXPECT_EQ(s.received - before.received, 2u);
  EXPECT_EQ(s.mismatched - before.mismatched, 2u);
  // A mismatched generation is still stored and counted as received. That is why the state below
  // is -1 even for the very ids that were listed; an absent generation would give 0.
  EXPECT_EQ(s.generations, 2u);
  const uint32_t listed[1] = {a->id()};
  const uint32_t listedWrong[1] = {a->id() + 1};
  EXPECT_EQ(fr_client_ring_state(4, 1, 1, listed), -1);
  EXPECT_EQ(fr_client_ring_state(4, 2, 1, listedWrong), -1);
  platform::Surface* out = nullptr;
  EXPECT_EQ(fr_client_surface(4, 1, 0, &out, 8), -1);
  EXPECT_EQ(fr_client_surface(4, 2, 0, &out, 8), -1);
  EXPECT_EQ(fr_client_use_begin(4, 2, 0), -1);
  EXPECT_EQ(a->useCount(), 0);
}

TEST_F(ClientSide, DroppedGenerationsAreRefusedForSixtySeconds) {
  // With the manual clock, time moves only when the test moves it, so the sixty seconds are exact.
  setClockForTesting(&manualClock);
  auto* a = surface(1);
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  settle();
  fr_client_drop(3, 7);
  EXPECT_EQ(stats().generations, 0u);
  // The refusal covers the pair of ring and generation: 3/7 is turned away while 3/8 on the same
  // ring is stored.
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  ASSERT_EQ(owner.send({a}, 3, 8), platform::kMsgOk);
  settle();
  fr_client_stats s = stats();
  EXPECT_EQ(s.rejected - before.rejected, 1u);
  EXPECT_EQ(s.generations, 1u);
  const uint32_t ids[1] = {a->id()};
  EXPECT_EQ(fr_client_ring_state(3, 8, 1, ids), 1);
  EXPECT_EQ(fr_client_ring_state(3, 7, 1, ids), 0);

  // Tombstones go only when another generation is dropped more than 60 s later.
  manualTime() += 60000000001ull;
  // One nanosecond past the limit the message is still refused, because time passing does not by
  // itself remove a tombstone.
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  settle();
  EXPECT_EQ(fr_client_ring_state(3, 7, 1, ids), 0);
  // Generation 9 was never stored, yet dropping it is enough to clear the expired tombstone of
  // 3/7.
  fr_client_drop(3, 9);
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  settle();
  EXPECT_EQ(fr_client_ring_state(3, 7, 1, ids), 1);
  // The fixture does not touch the clock, so the test that replaced it has to undo that.
  setClockForTesting(nullptr);
}

TEST_F(ClientSide, LeasesRaiseTheUseCountAndOutliveDetach) {
  auto* a = surface(1);
  ASSERT_EQ(owner.send({a}, 5, 1), platform::kMsgOk);
  settle();
  // Two leases on one surface get separate handles, and each adds one to the use count. Index 1 is
  // refused below because the generation has a single surface.
  const int first = fr_client_use_begin(5, 1, 0);
  const int second = fr_client_use_begin(5, 1, 0);
  ASSERT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(fr_client_use_begin(5, 1, 1), -1);
  EXPECT_EQ(a->useCount(), 2);
  EXPECT_EQ(stats().activeLeases, 2u);

  // Detaching forgets the generations but not the leases, so whoever is still reading a surface
  // keeps it marked as in use until the lease ends.
  fr_client_detach();
  fr_client_stats s = stats();
  EXPECT_EQ(s.attached, 0u);
  EXPECT_EQ(s.generations, 0u);
  EXPECT_EQ(s.activeLeases, 2u);
  EXPECT_EQ(s.leasesBegun - before.leasesBegun, 2u);
  fr_client_use_end(first);
  // Ending a handle twice has no further effect. If it lowered the count again, the surface would
  // look free while `second` still holds it.
  fr_client_use_end(first);
  EXPECT_EQ(a->useCount(), 1);
  fr_client_use_end(second);
  EXPECT_EQ(a->useCount(), 0);
  EXPECT_EQ(stats().activeLeases, 0u);
}

TEST_F(ClientSide, MessagesFromAProcessOtherThanTheOwnerAreRejected) {
  fr_client_detach();
  // The message below is well formed and goes to the right port; it differs from an accepted one
  // only in that its sender is not process 1.
  attachAs(1);  // the owner is said to be another process; every message here is foreign
  auto* a = surface(1);
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  settle();
  const fr_client_stats s = stats();
  EXPECT_EQ(s.rejected - before.rejected, 1u);
  EXPECT_EQ(s.generations, 0u);
}

TEST_F(ClientSide, ANewAttachDetachesTheOldReplyPort) {
  auto* a = surface(1);
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  settle();
  // The old right is set aside so that the new attach can fill `owner.viewer` without losing it.
  PortName oldViewer = owner.viewer;
  owner.viewer = platform::kNoPort;
  attachAs(::getpid());
  settle();
  EXPECT_EQ(stats().generations, 0u);
  // The owner sends on the old right for one message, which must fail because its receiver is
  // gone. The second swap restores the new right and leaves the old one in `oldViewer` to be
  // released.
  std::swap(owner.viewer, oldViewer);
  EXPECT_EQ(owner.send({a}, 3, 7), platform::kSendInvalidDest);
  std::swap(owner.viewer, oldViewer);
  platform::releaseSendRight(oldViewer);
  ASSERT_EQ(owner.send({a}, 3, 7), platform::kMsgOk);
  settle();
  EXPECT_EQ(stats().generations, 1u);
}

}  // namespace
}  // namespace fr::test
