// The program's screen source behind ScreenCapturePlatform: the X server named by DISPLAY, read
// through xcb. Displays are the RandR monitors (ids 1, 2, ... in RandR's order); windows are the
// mapped top-level windows (the window manager's client list when there is one, else the root's
// children) with their X window ids. Display streams read the monitor's area with MIT-SHM; window
// streams read the window's Composite pixmap, so covered parts are captured too; XFixes gives the
// cursor. A grab showing the same picture as the last delivered frame is not delivered, as the
// platform's idle frames carry no image. X11 has no capture permission. Listing runs on a thread
// of its own (a server that never answers holds only that thread); completions and delegate calls
// run on the platform's queue; each stream grabs, converts and delivers on its own pacer thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/platform/screen_capture.h"

namespace tarnel {

// Delegate texts of a window stream that ends because its window went away.
inline constexpr const char* kWindowClosedText = "The captured window was closed.";
inline constexpr const char* kWindowUnmappedText = "The captured window was hidden.";
inline constexpr const char* kServerLostText = "The connection to the X server was lost.";

// Held around every xcb_connect in the process: the library that finds the server's credentials
// for it (libXau) keeps its file name in a static buffer.
std::mutex& xConnectMutex();

class X11Screen : public ScreenCapturePlatform {
 public:
  // display: the server's name, as in DISPLAY; none reads DISPLAY when the content is listed.
  explicit X11Screen(std::optional<std::string> display = std::nullopt);
  ~X11Screen() override;

  bool preflightScreenCaptureAccess() override;  // always granted
  // Without a display name, or when the server cannot be reached, completes with no content.
  void getShareableContent(
      bool excludingDesktopWindows, bool onScreenWindowsOnly,
      std::function<void(std::shared_ptr<ShareableContent>, std::optional<PlatformError>)>
          completion) override;
  // Null before content was listed.
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::shared_ptr<StreamDelegate> delegate) override;

  struct State;

 private:
  const std::optional<std::string> display_;
  std::shared_ptr<State> state_;  // shared with a listing thread that may outlive this object
};

}  // namespace tarnel
