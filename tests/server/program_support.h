#pragma once
// The real tarnel-audio started as a child process with chosen arguments and environment, its
// standard output and error read through pipes, and a line client for its control port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tarnel::audio::test {

// Waits this long at most for a child or a peer before a test gives up; only a guard against a
// hung test, never a measure of behaviour.
inline constexpr int kGuardMs = 30000;

class Program {
 public:
  // env: "NAME=value" to set, "NAME" alone to unset; the TARNEL_AUDIO_ variables of the test's
  // own environment are always removed first.
  Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("TARNEL_AUDIO_", 0) != 0) vars.push_back(v);
    }
    for (const std::string& v : env) {
      if (v.find('=') != std::string::npos) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), TARNEL_AUDIO_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ok_ = posix_spawn(&pid_, TARNEL_AUDIO_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
    ::close(stderr_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return ok_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The next line of standard error without its newline; empty optional at its end.
  std::optional<std::string> errorLine() { return line(stderr_, errBuffer_); }

  // Reads both pipes to their ends and returns the exit code (-1 when the guard ran out).
  int finish() {
    drain(stdout_, out_);
    drain(stderr_, errBuffer_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // After finish: everything on standard output, and standard error not yet taken as lines.
  const std::string& output() const { return out_; }
  const std::string& errors() const { return errBuffer_; }

 private:
  static bool readSome(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kGuardMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static void drain(int fd, std::string& into) {
    while (readSome(fd, into)) {
    }
  }
  static std::optional<std::string> line(int fd, std::string& buffer) {
    for (;;) {
      const std::size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        return text;
      }
      if (!readSome(fd, buffer)) return std::nullopt;
    }
  }

  pid_t pid_ = -1;
  bool ok_ = false;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string errBuffer_;
};

// A blocking line client on a loopback port.
class LineClient {
 public:
  explicit LineClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LineClient() { ::close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends what the socket takes now without waiting; the count sent (0 when full or failed).
  std::size_t sendSome(const char* bytes, std::size_t n) {
    const ssize_t sent = ::send(fd_, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  // The next line, waiting up to guardMs for bytes; empty optional when none came or the peer
  // closed first.
  std::optional<std::string> line(int guardMs = kGuardMs) {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      if (!receive(guardMs)) return std::nullopt;
    }
  }
  // True once the peer has closed; reads what is waiting without blocking.
  bool peerClosed() {
    while (!eof_ && receive(0)) {
    }
    return eof_;
  }
  // Waits for the peer to close, keeping what it sent; false when the guard ran out.
  bool closedByPeer(int guardMs = kGuardMs) {
    while (!eof_ && receive(guardMs)) {
    }
    return eof_;
  }
  const std::string& pending() const { return buffer_; }

 private:
  // Reads what arrives within guardMs; false when nothing came or the stream ended.
  bool receive(int guardMs) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, guardMs) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof_ = true;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace tarnel::audio::test
