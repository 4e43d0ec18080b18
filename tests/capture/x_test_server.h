// Test support for the X11 capture tests: a virtual X server (Xvfb, started with -displayfd so
// that it picks a free display, stopped with the fixture) and a client of it that draws windows
// of known colours, titles and owners, sets the root colour and the pointer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/platform/x11_screen.h"

extern char** environ;

namespace tarnel::test {

class XvfbServer {
 public:
  XvfbServer(int width = 1280, int height = 720) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                          screen.c_str(), "-nolisten",  "tcp", "-noreset", nullptr};
    const int spawned =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) break;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);  // a paused server would not see the SIGTERM
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return !display_.empty(); }
  // A server that stops answering (SIGSTOP) and one that goes on (SIGCONT).
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class XClient {
 public:
  explicit XClient(const std::string& display) {
    {
      std::lock_guard<std::mutex> lock(xConnectMutex());
      c_ = xcb_connect(display.c_str(), nullptr);
    }
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return screen_ != nullptr; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  // A window at (x, y) whose background is colour (0xRRGGBB); the titles are _NET_WM_NAME
  // (UTF-8) and WM_NAME (STRING), the pid _NET_WM_PID when not 0. Not managed by any window
  // manager (override-redirect).
  xcb_window_t window(int x, int y, int width, int height, uint32_t colour,
                      std::optional<std::string> netTitle = {},
                      std::optional<std::string> legacyTitle = {}, uint32_t pid = 0,
                      bool map = true) {
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t values[] = {colour, 1};  // background pixel, override-redirect
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (netTitle) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                          8, static_cast<uint32_t>(netTitle->size()), netTitle->data());
    }
    if (legacyTitle) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(legacyTitle->size()), legacyTitle->data());
    }
    if (pid) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                          1, &pid);
    }
    if (map) xcb_map_window(c_, w);
    sync();
    return w;
  }

  void rootColour(uint32_t colour) {
    xcb_change_window_attributes(c_, root(), XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c_, 0, root(), 0, 0, 0, 0);
    sync();
  }
  void resize(xcb_window_t w, int width, int height) {
    const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
  }
  void unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void clientList(const std::vector<xcb_window_t>& windows) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root(), atom("_NET_CLIENT_LIST"),
                        XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(windows.size()), windows.data());
    sync();
  }
  // A solid square pointer of 16 x 16 pixels in this colour, its hot spot at the top left,
  // on the root window, and the pointer moved to (x, y).
  void pointer(uint16_t red, uint16_t green, uint16_t blue, int x, int y) {
    const xcb_pixmap_t bits = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 1, bits, root(), 16, 16);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const uint32_t one = 1;
    xcb_create_gc(c_, gc, bits, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, 16, 16};
    xcb_poly_fill_rectangle(c_, bits, gc, 1, &all);
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_create_cursor(c_, cursor, bits, bits, red, green, blue, 0, 0, 0, 0, 0);
    xcb_change_window_attributes(c_, root(), XCB_CW_CURSOR, &cursor);
    xcb_warp_pointer(c_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<int16_t>(x),
                     static_cast<int16_t>(y));
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, bits);
    sync();
  }
  void movePointer(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, root(), 0, 0, 0, 0, static_cast<int16_t>(x),
                     static_cast<int16_t>(y));
    sync();
  }
  // Returns once the server has handled every request sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// Keeps the screen changing, so that the capture always has a new picture to deliver: a client
// of its own alternates the root between two colours every few milliseconds until destroyed.
class ScreenAnimator {
 public:
  ScreenAnimator(const std::string& display, uint32_t first, uint32_t second)
      : thread_([this, display, first, second] {
          XClient client(display);
          for (bool flip = false; client.ok() && !stop_.load(); flip = !flip) {
            client.rootColour(flip ? second : first);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~ScreenAnimator() {
    stop_.store(true);
    thread_.join();
  }
  ScreenAnimator(const ScreenAnimator&) = delete;
  ScreenAnimator& operator=(const ScreenAnimator&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The colour a fixture paints the root window with (0xRRGGBB).
inline constexpr uint32_t kRootColour = 0x336699;

// A fixture's virtual screen: the server started (a test fails, never skips, when it cannot
// start), a client connected, the root painted and the pointer in the top-left corner.
class XScreenTest : public ::testing::Test {
 protected:
  XScreenTest(int width, int height) : server_(width, height) {}
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "Xvfb did not start";
    client_ = std::make_unique<XClient>(server_.display());
    ASSERT_TRUE(client_->ok());
    client_->rootColour(kRootColour);
    client_->movePointer(0, 0);
  }

  XvfbServer server_;
  std::unique_ptr<XClient> client_;
};

}  // namespace tarnel::test
