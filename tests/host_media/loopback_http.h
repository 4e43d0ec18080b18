#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the loader tests, started by the test itself: one
// thread accepts, each connection is answered on its own thread and closed. Routes:
//   /file.mp3      200 with kFileBody          /missing.mp3  404
//   /redirect.mp3  302 to /file.mp3            /loop.mp3     302 to itself
//   /to-file.mp3   302 to a file:// URL        /empty.mp3    200 with no body
//   /slow.mp3      200 announcing 100000 bytes, sends 10 and then nothing until the client goes
// Any path under /n/ answers 200 with the path as its body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::audio::test {

inline std::string const kFileBody = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "0123456789";
  return s;
}();

class LoopbackHttp {
 public:
  LoopbackHttp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listener_);
  }
  LoopbackHttp(LoopbackHttp const&) = delete;
  LoopbackHttp& operator=(LoopbackHttp const&) = delete;

  int port() const { return port_; }
  std::string url(std::string const& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  int requests(std::string const& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }
  // Waits until a request for path arrived (bounded, so a fault cannot hang the suite).
  bool waitForRequest(std::string const& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return requests_[path] > 0; });
  }
  // Waits until the client of the slow route went away.
  bool waitForSlowClientGone() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return slowGone_ > 0; });
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int const c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static void sendAll(int fd, std::string const& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t const n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += std::size_t(n);
    }
  }

  static std::string reply(int status, char const* reason, std::string const& headers,
                           std::string const& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  void serve(int fd) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, std::size_t(n));
    }
    std::size_t const sp1 = request.find(' ');
    std::size_t const sp2 = request.find(' ', sp1 + 1);
    std::string const path = sp1 == std::string::npos || sp2 == std::string::npos
                                 ? ""
                                 : request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_[path];
    }
    changed_.notify_all();
    if (path == "/file.mp3") {
      sendAll(fd, reply(200, "OK", "", kFileBody));
    } else if (path == "/redirect.mp3") {
      sendAll(fd, reply(302, "Found", "Location: /file.mp3\r\n", ""));
    } else if (path == "/loop.mp3") {
      sendAll(fd, reply(302, "Found", "Location: /loop.mp3\r\n", ""));
    } else if (path == "/to-file.mp3") {
      sendAll(fd, reply(302, "Found", "Location: file:///etc/hostname\r\n", ""));
    } else if (path == "/empty.mp3") {
      sendAll(fd, reply(200, "OK", "", ""));
    } else if (path == "/slow.mp3") {
      sendAll(fd,
              "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n0123456789");
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client went away
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++slowGone_;
      }
      changed_.notify_all();
    } else if (path.rfind("/n/", 0) == 0) {
      sendAll(fd, reply(200, "OK", "", path));
    } else {
      sendAll(fd, reply(404, "Not Found", "", "Not Found"));
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::map<std::string, int> requests_;
  int slowGone_ = 0;
};

// A loopback port with nothing listening on it.
inline int closedPort() {
  int const s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace tarnel::audio::test
