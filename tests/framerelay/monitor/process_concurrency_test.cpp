// Owner and viewer in two processes: this test process owns the rings, and a viewer runs in a
// copy of this test program started with FR_MONITOR_HELPER=viewer, driven by one-line commands
// on its standard input and answering on its standard output.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "framerelay/frame_relay.h"
#include "framerelay/state.h"
#include "tests/framerelay/monitor/monitor_support.h"

extern char** environ;

namespace fr::test {
namespace {

// ---- The viewer process ----

std::string hex(const uint8_t* p, size_t n) {
  // Writes two lowercase digits for each byte, so 0x0a 0xff becomes "0aff". The viewer turns the
  // token back into bytes with the reverse loop, which relies on the leading zeros.
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// Waits for the viewing side's queue alone, since settle() would also wait for an owner's queue.
// Without a queue it does nothing.
void settleClient() {
  if (auto* q = monitorClientQueueForTesting()) {
    for (int i = 0; i < 3; ++i) q->sync([] {});
  }
}

// Runs one command and returns its answer without a line end. Viewer::call reads exactly one line
// for each command, so a branch must answer even when it has nothing to say (hence "ok"), and an
// answer must not contain a newline, or later answers would be matched with the wrong commands.
std::string runCommand(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::ostringstream out;
  if (cmd == "attach") {
    const char* service = std::getenv("FR_SERVICE");
    // The Viewer constructor sets FR_SERVICE, FR_TOKEN and FR_OWNER_PID; they must be present,
    // because a std::string cannot be built from a null pointer.
    const std::string tokenHex = std::getenv("FR_TOKEN");
    uint8_t token[kTokenBytes] = {};
    // Byte i comes from the digits at 2i and 2i + 1, so byte 3 is read from characters 6 and 7.
    for (int i = 0; i < kTokenBytes; ++i) {
      token[i] = uint8_t(std::stoi(tokenHex.substr(size_t(i) * 2, 2), nullptr, 16));
    }
    char err[128] = {};
    const int rc = fr_client_attach(service, token, kTokenBytes,
                                    std::atoi(std::getenv("FR_OWNER_PID")), err, sizeof(err));
    // On success err stays empty and the answer is "0 " with its trailing space, which the tests
    // compare literally.
    out << rc << " " << err;
  } else if (cmd == "settle") {
    settleClient();
    out << "ok";
  } else if (cmd == "state") {
    int ring = 0, n = 0;
    uint32_t generation = 0;
    in >> ring >> generation >> n;
    // At least one element is kept so that data() points at real storage even when the count is
    // zero.
    std::vector<uint32_t> ids(size_t(n > 0 ? n : 1));
    for (int i = 0; i < n; ++i) in >> ids[size_t(i)];
    out << fr_client_ring_state(ring, generation, n, ids.data());
  } else if (cmd == "list") {
    uint64_t keys[8];
    const int n = fr_client_list(keys, 8);
    out << n;
    for (int i = 0; i < n; ++i) out << " " << keys[i];
  } else if (cmd == "pixel") {
    int ring = 0, slot = 0, x = 0, y = 0;
    uint32_t generation = 0;
    in >> ring >> generation >> slot >> x >> y;
    platform::Surface* s = nullptr;
    if (fr_client_surface(ring, generation, slot, &s, 8) != 0) {
      out << "none";
    } else {
      // Rows are stepped by bytesPerRow rather than width * 4, because a surface's rows may be
      // padded for alignment.
      out << hex(s->baseAddress() + size_t(y) * s->bytesPerRow() + size_t(x) * 4, 4);
    }
  } else if (cmd == "begin") {
    int ring = 0, slot = 0;
    uint32_t generation = 0;
    in >> ring >> generation >> slot;
    // The number printed is the lease that "end" takes back later, or a negative value if none was
    // given.
    out << fr_client_use_begin(ring, generation, slot);
  } else if (cmd == "end") {
    int lease = 0;
    in >> lease;
    fr_client_use_end(lease);
    out << "ok";
  } else if (cmd == "drop") {
    int ring = 0;
    uint32_t generation = 0;
    in >> ring >> generation;
    fr_client_drop(ring, generation);
    out << "ok";
  } else if (cmd == "detach") {
    fr_client_detach();
    out << "ok";
  } else if (cmd == "attachas") {
    // Looks the service up, takes the user ids given (real, effective, saved) and sends an
    // attach, with the kernel's credentials or, when credUid is not -1, ones naming that uid.
    long ruid = 0, euid = 0, suid = 0, credUid = -1;
    in >> ruid >> euid >> suid >> credUid;
    // The lookup has to come before the change of user ids: the owner's socket lies in a folder
    // that other users cannot enter, so afterwards it might not be found.
    PortName service = platform::kNoPort;
    if (platform::bootstrapLookUp(std::getenv("FR_SERVICE"), &service) !=
        platform::kBootstrapSuccess) {
      return "lookup failed";
    }
    int pair[2];
    // One end of this pair is sent along as the reply port, so the message carries a real
    // descriptor although no reply is read from it.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
    if (::setresuid(uid_t(ruid), uid_t(euid), uid_t(suid)) != 0) return "setresuid failed";
    const std::string tokenHex = std::getenv("FR_TOKEN");
    std::array<uint8_t, kTokenBytes> token{};
    for (int i = 0; i < kTokenBytes; ++i) {
      token[size_t(i)] = uint8_t(std::stoi(tokenHex.substr(size_t(i) * 2, 2), nullptr, 16));
    }
    // Both port fields stay kNoPort because this message bypasses sendMessage: the socket is named
    // in the sendmsg call and the reply descriptor travels in the control data.
    std::vector<uint8_t> m =
        RawViewer::attachMessage(platform::kNoPort, platform::kNoPort, 20, token);
    iovec iov{m.data(), m.size()};
    // The buffer has room for both control messages. It is zeroed because CMSG_NXTHDR may look at
    // the length field of the following header before that header is filled in.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    // The length must cover just the headers that are filled in. With credUid at -1 the second one
    // is left out, and the kernel supplies the credentials itself.
    h.msg_controllen = CMSG_SPACE(sizeof(int)) + (credUid >= 0 ? CMSG_SPACE(sizeof(ucred)) : 0);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    if (credUid >= 0) {
      c = CMSG_NXTHDR(&h, c);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_CREDENTIALS;
      c->cmsg_len = CMSG_LEN(sizeof(ucred));
      // Pid and gid are the process's own; only the uid is chosen. Linux lets an unprivileged
      // sender name its real, effective or saved uid, so a saved uid of 0 passes the send and the
      // owner has to judge it.
      const ucred cred{::getpid(), uid_t(credUid), ::getgid()};
      std::memcpy(CMSG_DATA(c), &cred, sizeof(cred));
    }
    // A 0 says only that the kernel took the datagram. Whether the owner accepted the attach shows
    // in its counters and in fr_mon_take_attach.
    out << (::sendmsg(int(service), &h, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? errno : 0);
  } else if (cmd == "monstart") {
    char err[128] = {};
    const int rc = fr_mon_start(std::getenv("FR_SERVICE"), err, sizeof(err));
    out << rc << " " << err;
  } else if (cmd == "moncounts") {
    // The barriers let the owning side's queue handle attaches that have already arrived, so the
    // counts include them.
    if (auto* q = monitorEngineQueueForTesting()) {
      for (int i = 0; i < 3; ++i) q->sync([] {});
    }
    const MonitorEngineCounts c = monitorEngineCountsForTesting();
    out << c.pending << " " << c.rejected;
  } else if (cmd == "reach") {
    // Whether a datagram socket of this process can be connected to the socket file at a path.
    std::string path;
    in >> path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Connecting a datagram socket checks access to the path but sends nothing, so the owner's
    // counters are not disturbed by the probe.
    out << (rc == 0 ? 0 : errno);
    ::close(fd);
  } else if (cmd == "stats") {
    fr_client_stats s;
    fr_client_get_stats(&s);
    // Viewer::stats() reads these six values by position, and the tests index them (1 is rejected,
    // 3 is generations), so the order must stay the same on both sides.
    out << s.received << " " << s.rejected << " " << s.mismatched << " " << s.generations << " "
        << s.activeLeases << " " << s.attached;
  } else {
    out << "unknown";
  }
  return out.str();
}

// Answers commands until "exit" or the end of input, which comes when the Viewer closes its end of
// the pipe.
int viewerMain() {
  if (const char* uid = std::getenv("FR_DROP_UID")) {
    const uid_t id = uid_t(std::atoi(uid));
    // Groups and gid go first, because after setuid the process no longer has the right to change
    // them. If a step fails the process exits without an answer, and the test reads "<gone>".
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 3;
  }
  // A command with its newline must fit in 511 characters; a longer one would be read as two
  // commands and put the answers out of step.
  char line[512];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l == "exit") break;
    const std::string answer = runCommand(l) + "\n";
    std::fputs(answer.c_str(), stdout);
    // Standard output is a pipe here and so fully buffered; without the flush the test would wait
    // for an answer that is still in this process.
    std::fflush(stdout);
  }
  return 0;
}

// Turns the program into a viewer while its static objects are still being set up, before main can
// run any test. Statics of other source files may not be initialised yet, so the commands must not
// depend on them. _exit ends the process without running exit handlers or destructors.
const bool kViewerProcess = [] {
  const char* role = std::getenv("FR_MONITOR_HELPER");
  if (role != nullptr && std::strcmp(role, "viewer") == 0) ::_exit(viewerMain());
  return false;
}();

// ---- The owner's side of the conversation ----

class Viewer {
 public:
  // Starts the helper with its two pipes as standard input and output. The environment is copied
  // at this moment, so the runtime folder set by the fixture is passed on, and the service, token
  // and owner pid are added to it.
  Viewer(const std::string& service, const std::array<uint8_t, kTokenBytes>& token, int ownerPid,
         int dropToUid = -1) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of other viewers started later. Otherwise a second viewer
    // would hold the first one's pipe open, and its end of input would not be seen. The copies
    // made by dup2 at 0 and 1 do not carry the flag.
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("FR_MONITOR_HELPER=viewer");
    env.push_back("FR_SERVICE=" + service);
    env.push_back("FR_TOKEN=" + hex(token.data(), token.size()));
    env.push_back("FR_OWNER_PID=" + std::to_string(ownerPid));
    if (dropToUid >= 0) env.push_back("FR_DROP_UID=" + std::to_string(dropToUid));
    // These pointers refer to the strings in env, so env must not grow or change until the spawn
    // is done.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    char exe[] = "/proc/self/exe";
    // Only the program name is passed on; the role is chosen by the environment, so the test
    // program's own arguments do not reach the helper.
    char* argv[] = {exe, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The streams take over the descriptors, and fclose closes them. As the child's ends are
    // closed here, a dead child shows up as end of file instead of a read that waits forever.
    to_ = ::fdopen(toChild[1], "w");
    from_ = ::fdopen(fromChild[0], "r");
  }
  // Kills instead of asking for "exit", so that a stopped or hanging viewer cannot hold up the
  // test, and reaps it.
  ~Viewer() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    kill(SIGKILL);
  }

  // Sends one command and blocks until its answer comes, so the viewer has finished the command on
  // return. Do not call it on a viewer that is stopped by SIGSTOP: it would wait for good.
  std::string call(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
    char line[512] = {};
    if (std::fgets(line, sizeof(line), from_) == nullptr) return "<gone>";
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

  // The viewer's counters: received, rejected, mismatched, generations, leases, attached.
  std::vector<uint64_t> stats() {
    std::istringstream in(call("stats"));
    // Starts as six zeros. If the viewer is gone, "<gone>" does not parse and the zeros remain, so
    // a check for zero alone does not prove that it answered.
    std::vector<uint64_t> v(6);
    for (auto& x : v) in >> x;
    return v;
  }

  // Only SIGKILL is followed by a wait. Once that returns the process is gone for certain, and
  // pid_ becomes -1, so the destructor cannot signal a pid that the system has given to someone
  // else. After SIGSTOP the pid stays valid.
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Puts the count first, as the "state" command reads it: ids 7, 8 and 9 give "3 7 8 9".
std::string idList(const uint32_t* ids, int n) {
  std::string s = std::to_string(n);
  for (int i = 0; i < n; ++i) s += " " + std::to_string(ids[i]);
  return s;
}

// Each test gets a started owner with a three-slot ring on a manual clock, and afterwards must
// have given back its descriptors. The usual path is attachedPeer, then exportTo, then "settle" in
// the viewer before its state is asked for.
class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the owner starts, so its resend timers follow the manual clock and fire
    // only when a test advances it.
    setClockForTesting(&manualClock);
    // The seed 23 is used again when the tests compute the pixels they expect, and the 3 slots are
    // the count that an export returns.
    ring = OwnerRing::make(64, 32, 3, 23);
    char err[128] = {};
    // The first start makes the side's queue, which is kept: count descriptors after it.
    ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
    fr_mon_stop();
    settle();
    fdsBefore = openDescriptorCount();
    ASSERT_EQ(fr_mon_start(name.c_str(), err, sizeof(err)), 0) << err;
  }
  void TearDown() override {
    // Viewers are locals of the test body and are destroyed by now, pipes included; one kept in
    // the fixture would be counted here as a leak.
    fr_mon_stop();
    settle();
    EXPECT_EQ(openDescriptorCount(), fdsBefore) << "descriptors left after stop";
    fr_ring_destroy(ring.id);
    setClockForTesting(nullptr);
  }
  // Starts a viewer, lets it attach and claims it; the peer id.
  int attachedPeer(Viewer& v) {
    // The viewer's answer means its attach was sent. The owner must settle before the claim, or
    // the message may still be unread in the socket.
    EXPECT_EQ(v.call("attach"), "0 ");
    settle();
    return fr_mon_take_attach(token.data(), kTokenBytes, v.pid());
  }
  // Returns the number of surfaces exported, not whether they arrived: the export that first finds
  // a viewer dead still returns 3. The settle lets the outcome of the send reach
  // fr_mon_peer_state.
  int exportTo(int peer, uint32_t generation, uint32_t* ids) {
    const int n = fr_mon_export(peer, ring.id, generation, 0, ids, 0, 32);
    settle();
    return n;
  }
  std::string ringArgs(uint32_t generation) const {
    return std::to_string(ring.id) + " " + std::to_string(generation);
  }

  // Built before SetUp starts the owner, so the service is placed in this folder, and as the first
  // member it is removed last, after TearDown has stopped the owner.
  RuntimeFolder runtime;
  std::string name = uniqueServiceName("procs");
  std::array<uint8_t, kTokenBytes> token = tokenFor(8);
  OwnerRing ring;
  int fdsBefore = 0;
};

TEST_F(TwoProcesses, ViewerReadsTheOwnersPixelsAndItsLeasesShowOnTheOwner) {
  {
    Viewer v(name, token, ::getpid());
    const int peer = attachedPeer(v);
    ASSERT_GE(peer, 1);
    uint32_t ids[32] = {};
    ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
    EXPECT_EQ(v.call("settle"), "ok");
    EXPECT_EQ(v.call("state " + ringArgs(ring.generation) + " " + idList(ids, 3)), "1");
    EXPECT_EQ(v.call("list"),
              "1 " + std::to_string((uint64_t(ring.generation) << 32) | uint32_t(ring.id)));
    // The first pixel, one inside and the last of the 64 by 32 ring. At (0, 0) the seed alone
    // counts: 23 * 83492791 is 0x7275f971, whose low three bytes and the alpha read "71f975ff".
    for (auto [x, y] : {std::pair{0, 0}, {5, 7}, {63, 31}}) {
      auto p = pixelAt(x, y, 23);
      EXPECT_EQ(v.call("pixel " + ringArgs(ring.generation) + " 1 " + std::to_string(x) + " " +
                       std::to_string(y)),
                hex(p.data(), 4));
    }

    const std::string lease = v.call("begin " + ringArgs(ring.generation) + " 2");
    ASSERT_GE(std::stoi(lease), 1);
    // The lease was begun in the other process, yet the owner sees it at once, and on slot 2
    // alone.
    EXPECT_EQ(fr_ring_slot_in_use(ring.id, 2), 1);
    EXPECT_EQ(fr_ring_slot_in_use(ring.id, 1), 0);
    EXPECT_EQ(v.call("end " + lease), "ok");
    EXPECT_EQ(fr_ring_slot_in_use(ring.id, 2), 0);

    // The same generation again replaces it; another one is kept beside it until dropped, and
    // a late copy of a dropped one is refused.
    const uint32_t next = ring.generation + 1000;
    ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
    ASSERT_EQ(exportTo(peer, next, ids), 3);
    v.call("settle");
    auto s = v.stats();
    // Three messages have come (the first export, its repeat and the new generation), but the
    // repeat replaced its own entry, so two generations are held.
    EXPECT_EQ(s[0], 3u);  // received
    EXPECT_EQ(s[3], 2u);  // generations
    EXPECT_EQ(v.call("drop " + ringArgs(ring.generation)), "ok");
    ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
    v.call("settle");
    s = v.stats();
    EXPECT_EQ(s[1], 1u);  // rejected
    EXPECT_EQ(s[3], 1u);
    EXPECT_EQ(v.call("state " + ringArgs(next) + " " + idList(ids, 3)), "1");
    // The refusal took place in the viewer; the owner's send succeeded and the peer still counts
    // as live.
    EXPECT_EQ(fr_mon_peer_state(peer), 0);

    // After detach the reply port is gone: the next send finds no destination.
    EXPECT_EQ(v.call("detach"), "ok");
    EXPECT_EQ(v.call("settle"), "ok");  // the cancel handler closes the port on the queue
    s = v.stats();
    EXPECT_EQ(s[3], 0u);
    EXPECT_EQ(s[5], 0u);
    // The export itself returns 3 as before; the loss of the viewer is seen only in the peer's
    // state.
    ASSERT_EQ(exportTo(peer, next, ids), 3);
    EXPECT_EQ(fr_mon_peer_state(peer), 2);
    fr_mon_close_peer(peer);
  }
}

TEST_F(TwoProcesses, ADeadViewerIsMarkedDeadAtTheFirstSend) {
  Viewer v(name, token, ::getpid());
  const int peer = attachedPeer(v);
  ASSERT_GE(peer, 1);
  v.kill(SIGKILL);
  uint32_t ids[32] = {};
  // This first export hits the closed port and marks the peer dead; the one after it is turned
  // down with -1.
  ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
  EXPECT_EQ(fr_mon_peer_state(peer), 2);
  EXPECT_EQ(exportTo(peer, ring.generation, ids), -1);
}

TEST_F(TwoProcesses, TheLeasesOfAViewerThatDiedNoLongerCount) {
  Viewer v(name, token, ::getpid());
  const int peer = attachedPeer(v);
  ASSERT_GE(peer, 1);
  uint32_t ids[32] = {};
  ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
  EXPECT_EQ(v.call("settle"), "ok");
  // Two leases on one slot, so the owner must discount both after the death, not just one.
  ASSERT_GE(std::stoi(v.call("begin " + ringArgs(ring.generation) + " 0")), 1);
  ASSERT_GE(std::stoi(v.call("begin " + ringArgs(ring.generation) + " 0")), 1);
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), 1);
  v.kill(SIGKILL);  // reaped: the process is gone, its leases never ended
  EXPECT_EQ(fr_ring_slot_in_use(ring.id, 0), 0);
  fr_mon_close_peer(peer);
}

TEST_F(TwoProcesses, AViewerThatStopsReadingIsRetriedThenDead) {
  Viewer v(name, token, ::getpid());
  const int peer = attachedPeer(v);
  ASSERT_GE(peer, 1);
  uint32_t ids[32] = {};
  // A stopped process keeps its port open, so sends fail because the queue is full, not because
  // the destination is gone.
  v.kill(SIGSTOP);
  // Exports until a send no longer fits and the peer goes to state 1. The limit of 500 ends the
  // loop if that does not happen, and the check below then fails.
  for (int i = 0; i < 500 && fr_mon_peer_state(peer) == 0; ++i) {
    ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
  }
  ASSERT_EQ(fr_mon_peer_state(peer), 1);
  // Each step of the clock brings one resend: the first fails and leaves the peer waiting, the
  // second gives up and marks it dead.
  advanceClock(kResendDelayNs);
  EXPECT_EQ(fr_mon_peer_state(peer), 1);
  advanceClock(kResendDelayNs);
  EXPECT_EQ(fr_mon_peer_state(peer), 2);
  v.kill(SIGKILL);
}

TEST_F(TwoProcesses, AViewerOfAnotherUserCannotReachTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a viewer under another user";
  // The counters belong to the process and may hold values from earlier tests, so the test
  // compares before and after.
  const MonitorEngineCounts before = monitorEngineCountsForTesting();
  Viewer v(name, token, ::getpid(), 65534);
  // Its own folder holds no such service, and the owner's socket is out of its reach.
  EXPECT_EQ(v.call("attach"), "-1 bootstrap_look_up failed: unknown service name");
  EXPECT_EQ(v.call("reach " + runtime.socketOf(name)), std::to_string(EACCES));
  settle();
  const MonitorEngineCounts after = monitorEngineCountsForTesting();
  EXPECT_EQ(after.rejected, before.rejected);
  EXPECT_EQ(after.pending, before.pending);
  // A 0 means that no attach with this token is waiting, so nothing of the viewer's reached the
  // owner.
  EXPECT_EQ(fr_mon_take_attach(token.data(), kTokenBytes, 0), 0);
}

TEST_F(TwoProcesses, AttachesAreJudgedByTheSendersEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send under other user ids";
  struct Case {
    const char* what;
    const char* ids;  // real, effective and saved uid, then the uid the credentials name
    bool accepted;
  } cases[] = {
      {"real uid ours, effective another's", "0 65534 0 -1", false},
      {"real uid another's, effective ours", "65534 0 65534 -1", true},
      {"credentials naming its saved uid, ours", "65534 65534 0 0", false},
  };
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A token for each case (seeds 41, 42 and 43) keeps an attach from one case from being claimed
    // in another.
    const auto caseToken = tokenFor(++seed);
    const MonitorEngineCounts before = monitorEngineCountsForTesting();
    Viewer sender(name, caseToken, ::getpid());
    EXPECT_EQ(sender.call(std::string("attachas ") + c.ids), "0");
    settle();
    const MonitorEngineCounts after = monitorEngineCountsForTesting();
    // A refused attach adds one to the count, and an accepted one leaves it alone.
    EXPECT_EQ(after.rejected - before.rejected, c.accepted ? 0u : 1u);
    const int peer = fr_mon_take_attach(caseToken.data(), kTokenBytes, sender.pid());
    if (c.accepted) {
      EXPECT_GE(peer, 1);
      fr_mon_close_peer(peer);
    } else {
      EXPECT_EQ(peer, 0);
    }
  }
}

TEST_F(TwoProcesses, AnotherUserThatTakesTheNameFirstGetsNothingOfTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an owner under another user";
  const std::string shared = uniqueServiceName("first");
  // Runs as uid 65534, which cannot enter the owner's runtime folder, so the same name leads it to
  // a different socket.
  Viewer other(shared, token, ::getpid(), 65534);
  EXPECT_EQ(other.call("monstart"), "0 ");

  // The real owner starts under the same name, and its viewer reaches it.
  fr_mon_stop();
  // The fixture had started the owner under its own name; that service must be down before the
  // side starts again under the shared one.
  settle();
  char err[128] = {};
  ASSERT_EQ(fr_mon_start(shared.c_str(), err, sizeof(err)), 0) << err;
  Viewer v(shared, token, ::getpid());
  EXPECT_EQ(v.call("attach"), "0 ");
  settle();
  const int peer = fr_mon_take_attach(token.data(), kTokenBytes, v.pid());
  EXPECT_GE(peer, 1);
  uint32_t ids[32] = {};
  ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
  EXPECT_EQ(v.call("settle"), "ok");
  EXPECT_EQ(v.call("state " + ringArgs(ring.generation) + " " + idList(ids, 3)), "1");

  // The other user's owner received no attach and refused none, and cannot reach the owner.
  EXPECT_EQ(other.call("moncounts"), "0 0");
  EXPECT_EQ(other.call("reach " + runtime.socketOf(shared)), std::to_string(EACCES));
  fr_mon_close_peer(peer);
}

TEST_F(TwoProcesses, APerUserFolderThatAnotherUserMadeIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start an owner under another user";
  // Without a runtime folder of its own, a user's services live in /tmp/tarnel-fr-<uid>; one
  // that somebody else made first (and could read or replace) is refused, not used.
  // A uid of no account, one per test process, so that runs side by side use other folders.
  const uid_t victim = uid_t(200000 + ::getpid());
  const std::string folder = "/tmp/tarnel-fr-" + std::to_string(victim);
  const std::string rm = "rm -rf '" + folder + "'";
  ASSERT_EQ(std::system(rm.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, so the open permissions are set separately.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  {
    // The folder belongs to root while the helper runs as the victim uid, so starting and
    // attaching must both be refused.
    Viewer owner(name, token, ::getpid(), int(victim));
    EXPECT_EQ(owner.call("monstart"), "-1 bootstrap_check_in failed: permission denied");
    EXPECT_EQ(owner.call("attach"), "-1 bootstrap_look_up failed: permission denied");
  }
  // Its own folder, once the other one is gone, is made and used.
  ASSERT_EQ(std::system(rm.c_str()), 0);
  {
    Viewer owner(name, token, ::getpid(), int(victim));
    EXPECT_EQ(owner.call("monstart"), "0 ");
    struct stat st {};
    // lstat does not follow a symbolic link, so the owner and mode checked are those of the entry
    // at this very path.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(std::system(rm.c_str()), 0);
}

TEST_F(TwoProcesses, AViewerRefusesSurfacesFromAProcessOtherThanItsOwner) {
  // The attach still succeeds, since the owner knows nothing of the pid the viewer expects; that
  // pid matters when surfaces arrive.
  Viewer v(name, token, 1);  // told that the owner is another process
  const int peer = attachedPeer(v);
  ASSERT_GE(peer, 1);
  uint32_t ids[32] = {};
  // The send works and returns 3; the refusal shows in the viewer's counters, with one rejected
  // and no generation kept.
  ASSERT_EQ(exportTo(peer, ring.generation, ids), 3);
  v.call("settle");
  auto s = v.stats();
  EXPECT_EQ(s[1], 1u);
  EXPECT_EQ(s[3], 0u);
  EXPECT_EQ(v.call("state " + ringArgs(ring.generation) + " " + idList(ids, 3)), "0");
}

}  // namespace
}  // namespace fr::test
