#include "capture/platform/x11_screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel {

// Frees an xcb reply (or event) when it goes out of scope.
template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XReply<T> own(T* reply) {
  return XReply<T>(reply, &std::free);
}

struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One connection to the server, shared by the listing and every stream (xcb is thread-safe).
struct XConnection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  bool shm = false;
  bool composite = false;
  bool xfixes = false;
  bool randr = false;
  xcb_atom_t clientList = XCB_NONE;
  xcb_atom_t wmName = XCB_NONE;
  xcb_atom_t utf8 = XCB_NONE;
  xcb_atom_t wmPid = XCB_NONE;
  std::mutex mutex;
  std::vector<MonitorRect> monitors;  // as last listed; display id n is monitors[n - 1]

  ~XConnection() {
    if (c) xcb_disconnect(c);
  }
  xcb_window_t root() const { return screen->root; }

  static std::shared_ptr<XConnection> open(const std::string& display);
  xcb_atom_t atom(const char* name);
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type);
  int bitsPerPixel(int depth) const;
};

std::mutex& xConnectMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<XConnection> XConnection::open(const std::string& display) {
  auto x = std::make_shared<XConnection>();
  int screenNumber = 0;
  {
    std::lock_guard<std::mutex> lock(xConnectMutex());
    x->c = xcb_connect(display.c_str(), &screenNumber);
  }
  if (xcb_connection_has_error(x->c)) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  x->screen = it.data;

  auto present = [&](xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(x->c, ext);
    return data && data->present;
  };
  if (present(&xcb_shm_id)) {
    x->shm =
        own(xcb_shm_query_version_reply(x->c, xcb_shm_query_version(x->c), nullptr)) != nullptr;
  }
  if (present(&xcb_composite_id)) {
    auto v = own(
        xcb_composite_query_version_reply(x->c, xcb_composite_query_version(x->c, 0, 4), nullptr));
    x->composite = v && (v->major_version > 0 || v->minor_version >= 2);  // pixmaps since 0.2
  }
  if (present(&xcb_xfixes_id)) {
    // XFixes answers nothing before the client said which version it speaks.
    x->xfixes = own(xcb_xfixes_query_version_reply(x->c, xcb_xfixes_query_version(x->c, 4, 0),
                                                   nullptr)) != nullptr;
  }
  if (present(&xcb_randr_id)) {
    auto v = own(xcb_randr_query_version_reply(x->c, xcb_randr_query_version(x->c, 1, 5), nullptr));
    x->randr = v && (v->major_version > 1 || v->minor_version >= 5);  // monitors since 1.5
  }
  x->clientList = x->atom("_NET_CLIENT_LIST");
  x->wmName = x->atom("_NET_WM_NAME");
  x->utf8 = x->atom("UTF8_STRING");
  x->wmPid = x->atom("_NET_WM_PID");
  return x;
}

xcb_atom_t XConnection::atom(const char* name) {
  auto r = own(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : XCB_NONE;
}

// The property's bytes when it exists with this type (any type for XCB_GET_PROPERTY_TYPE_ANY).
std::optional<std::string> XConnection::property(xcb_window_t w, xcb_atom_t property,
                                                 xcb_atom_t type) {
  auto r = own(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1 << 16), nullptr));
  if (!r || r->type == XCB_NONE || (type != XCB_GET_PROPERTY_TYPE_ANY && r->type != type)) {
    return std::nullopt;
  }
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

int XConnection::bitsPerPixel(int depth) const {
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

namespace {

// How long a stop lets the pacer finish the frame it is grabbing before it cuts the connection.
constexpr std::chrono::milliseconds kPacerStopWait{1000};

std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// The owning application from the kernel's process table: the executable's path is the
// identifier and its file name the name.
RunningApplication applicationOf(int32_t pid) {
  RunningApplication app;
  app.processId = pid;
  if (pid <= 0) return app;
  char path[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return app;
  app.bundleIdentifier.assign(path, static_cast<size_t>(n));
  const size_t slash = app.bundleIdentifier.rfind('/');
  app.applicationName = app.bundleIdentifier.substr(slash == std::string::npos ? 0 : slash + 1);
  return app;
}

std::vector<MonitorRect> listMonitors(XConnection& x) {
  std::vector<MonitorRect> monitors;
  if (x.randr) {
    auto r =
        own(xcb_randr_get_monitors_reply(x.c, xcb_randr_get_monitors(x.c, x.root(), 1), nullptr));
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
      }
    }
  }
  // A server without monitors (no RandR 1.5) is one display: the whole screen.
  if (monitors.empty()) {
    monitors.push_back({0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels});
  }
  return monitors;
}

std::vector<xcb_window_t> topLevelWindows(XConnection& x) {
  std::vector<xcb_window_t> windows;
  if (const auto list = x.property(x.root(), x.clientList, XCB_ATOM_WINDOW)) {
    windows.resize(list->size() / sizeof(xcb_window_t));
    std::memcpy(windows.data(), list->data(), windows.size() * sizeof(xcb_window_t));
  }
  if (!windows.empty()) return windows;
  auto tree = own(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root()), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  return windows;
}

std::shared_ptr<ShareableContent> listContent(XConnection& x, bool onScreenWindowsOnly) {
  if (xcb_connection_has_error(x.c)) return nullptr;
  auto content = std::make_shared<ShareableContent>();
  const std::vector<MonitorRect> monitors = listMonitors(x);
  for (size_t i = 0; i < monitors.size(); ++i) {
    content->displays.push_back(
        {static_cast<uint32_t>(i + 1), monitors[i].width, monitors[i].height});
  }
  {
    std::lock_guard<std::mutex> lock(x.mutex);
    x.monitors = monitors;
  }
  for (const xcb_window_t w : topLevelWindows(x)) {
    auto attributes =
        own(xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, w), nullptr));
    if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (onScreenWindowsOnly && !viewable) continue;
    auto geometry = own(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, w), nullptr));
    if (!geometry) continue;  // gone meanwhile
    WindowInfo info;
    info.windowId = w;
    info.frameWidth = geometry->width;
    info.frameHeight = geometry->height;
    info.onScreen = viewable;
    info.scale = 1;  // a point is a pixel on X
    if (auto title = x.property(w, x.wmName, x.utf8)) {
      info.title = std::move(*title);
    } else if (auto name = x.property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)) {
      info.title = latin1ToUtf8(*name);  // STRING is Latin-1
    }
    int32_t pid = 0;
    if (const auto value = x.property(w, x.wmPid, XCB_ATOM_CARDINAL); value && value->size() >= 4) {
      std::memcpy(&pid, value->data(), sizeof pid);
    }
    info.owningApplication = applicationOf(pid);
    content->windows.push_back(std::move(info));
  }
  return xcb_connection_has_error(x.c) ? nullptr : content;  // lost halfway: a list of nothing
}

// A shared-memory segment the server writes images into.
class ShmImage {
 public:
  explicit ShmImage(XConnection& x) : x_(x) {}
  ~ShmImage() { release(); }

  // Room for at least bytes; false when the segment cannot be made or attached.
  bool reserve(size_t bytes) {
    if (bytes <= capacity_) return true;
    release();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* memory = ::shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(x_.c);
    auto error = own(xcb_request_check(x_.c, xcb_shm_attach_checked(x_.c, seg, id, 0)));
    ::shmctl(id, IPC_RMID, nullptr);  // freed once both sides detached
    if (error) {
      ::shmdt(memory);
      return false;
    }
    seg_ = seg;
    memory_ = static_cast<uint8_t*>(memory);
    capacity_ = bytes;
    return true;
  }
  // Reads the area of the drawable into the segment (4 bytes a pixel); false on an X error.
  bool read(xcb_drawable_t drawable, int x, int y, int width, int height) {
    if (!reserve(static_cast<size_t>(width) * height * 4)) return false;
    auto r = own(xcb_shm_get_image_reply(
        x_.c,
        xcb_shm_get_image(x_.c, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        nullptr));
    return r != nullptr;
  }
  uint8_t* data() { return memory_; }

 private:
  void release() {
    if (!memory_) return;
    xcb_shm_detach(x_.c, seg_);
    xcb_flush(x_.c);
    ::shmdt(memory_);
    memory_ = nullptr;
    capacity_ = 0;
  }

  XConnection& x_;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* memory_ = nullptr;
  size_t capacity_ = 0;
};

// Blends the pointer's image (premultiplied ARGB) into a 32-bit image whose top-left pixel is at
// (originX, originY) on the root window.
void drawCursor(XConnection& x, uint8_t* image, int width, int height, int originX, int originY) {
  auto cursor =
      own(xcb_xfixes_get_cursor_image_reply(x.c, xcb_xfixes_get_cursor_image(x.c), nullptr));
  if (!cursor) return;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  const int left = cursor->x - cursor->xhot - originX;
  const int top = cursor->y - cursor->yhot - originY;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int px = left + cx;
      if (px < 0 || px >= width) continue;
      const uint32_t argb = pixels[cy * cursor->width + cx];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* dst = image + (static_cast<size_t>(y) * width + px) * 4;
      for (int channel = 0; channel < 3; ++channel) {  // B, G, R
        const uint32_t src = (argb >> (8 * channel)) & 0xFF;
        dst[channel] = static_cast<uint8_t>(src + dst[channel] * (255 - alpha) / 255);
      }
    }
  }
}

// Scales a 32-bit BGRX image into a pixel buffer of the configured format: stretched over the
// whole buffer when scalesToFit, else fitted inside it with its aspect kept and black around.
class FrameConverter {
 public:
  ~FrameConverter() { sws_freeContext(sws_); }

  PixelBufferRef convert(const uint8_t* image, int width, int height,
                         const StreamConfiguration& config) {
    PixelBufferRef out = PixelBuffer::create(config.pixelFormat, std::max(1, config.width),
                                             std::max(1, config.height));
    if (!out) return nullptr;
    const bool nv12 = config.pixelFormat == PixelFormat::ycbcr420BiPlanarVideoRange;
    int dw = out->width();
    int dh = out->height();
    int dx = 0;
    int dy = 0;
    if (!config.scalesToFit && (width != dw || height != dh)) {
      const double scale =
          std::min(static_cast<double>(dw) / width, static_cast<double>(dh) / height);
      const int fw = std::max(2, static_cast<int>(width * scale + 0.5));
      const int fh = std::max(2, static_cast<int>(height * scale + 0.5));
      dx = (dw - std::min(fw, dw)) / 2;
      dy = (dh - std::min(fh, dh)) / 2;
      dw = std::min(fw, dw);
      dh = std::min(fh, dh);
      if (nv12) {  // the chroma plane has one sample per two pixels each way
        dx &= ~1;
        dy &= ~1;
      }
      clear(*out, nv12);
    }
    if (!nv12 && dw == width && dh == height) {
      for (int y = 0; y < height; ++y) {
        uint8_t* row = out->plane(0) + static_cast<size_t>(y + dy) * out->bytesPerRow(0) + dx * 4;
        std::memcpy(row, image + static_cast<size_t>(y) * width * 4,
                    static_cast<size_t>(width) * 4);
        for (int px = 0; px < width; ++px) row[px * 4 + 3] = 0xFF;
      }
      return out;
    }
    sws_ = sws_getCachedContext(
        sws_, width, height, AV_PIX_FMT_BGR0, dw, dh, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA,
        dw == width && dh == height ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return nullptr;
    const uint8_t* src[1] = {image};
    const int srcStride[1] = {width * 4};
    uint8_t* dst[2] = {nullptr, nullptr};
    int dstStride[2] = {0, 0};
    for (int p = 0; p < out->planeCount(); ++p) {
      const int bytesPerPixel = nv12 ? (p == 0 ? 1 : 2) : 4;
      const int shift = p == 0 ? 0 : 1;
      dst[p] = out->plane(p) + static_cast<size_t>(dy >> shift) * out->bytesPerRow(p) +
               static_cast<size_t>(dx >> shift) * bytesPerPixel;
      dstStride[p] = static_cast<int>(out->bytesPerRow(p));
    }
    sws_scale(sws_, src, srcStride, 0, height, dst, dstStride);
    if (!nv12) {
      for (int y = 0; y < dh; ++y) {
        uint8_t* row = dst[0] + static_cast<size_t>(y) * dstStride[0];
        for (int px = 0; px < dw; ++px) row[px * 4 + 3] = 0xFF;
      }
    }
    return out;
  }

 private:
  static void clear(PixelBuffer& b, bool nv12) {
    if (nv12) {
      std::memset(b.plane(0), 16, b.bytesPerRow(0) * b.planeHeight(0));
      std::memset(b.plane(1), 128, b.bytesPerRow(1) * b.planeHeight(1));
      return;
    }
    for (int y = 0; y < b.height(); ++y) {
      uint8_t* row = b.plane(0) + static_cast<size_t>(y) * b.bytesPerRow(0);
      for (int px = 0; px < b.width(); ++px) {
        row[px * 4] = row[px * 4 + 1] = row[px * 4 + 2] = 0;
        row[px * 4 + 3] = 0xFF;
      }
    }
  }

  SwsContext* sws_ = nullptr;
};

// One capture of a monitor or a window. startCapture starts the pacer thread, which sets the
// capture up, then grabs, converts and queues frames until stopCapture or the end of the source.
class X11Stream : public CaptureStream {
 public:
  X11Stream(std::shared_ptr<XConnection> x, ContentFilter filter, StreamConfiguration config,
            std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> platform)
      : x_(std::move(x)),
        filter_(std::move(filter)),
        config_(config),
        delegate_(std::move(delegate)),
        platform_(std::move(platform)),
        shm_(*x_) {}
  ~X11Stream() override {
    stopPacer();
    releaseWindow();
  }

  bool addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue, std::optional<PlatformError>&) override {
    if (type != StreamOutputType::screen || !output || !queue) return true;  // never fed
    std::lock_guard<std::mutex> lock(outputsMutex_);
    outputs_.emplace_back(std::move(output), std::move(queue));
    return true;
  }

  // The set-up talks to the server, so it runs on the pacer thread: a server that stops
  // answering then holds neither the caller nor, through the bounded stop, the program's end.
  void startCapture(std::function<void(std::optional<PlatformError>)> completion) override {
    startPacer(std::move(completion));
  }

  void stopCapture(std::function<void(std::optional<PlatformError>)> completion) override {
    stopPacer();
    releaseWindow();
    platform_->async([completion] { completion(std::nullopt); });
  }

 private:
  bool setUp(std::string& error) {
    if (!x_->shm) {
      error = "The X server cannot share images with this program (no MIT-SHM).";
      return false;
    }
    if (filter_.kind == ContentFilter::Kind::display) {
      std::lock_guard<std::mutex> lock(x_->mutex);
      if (filter_.id == 0 || filter_.id > x_->monitors.size()) {
        error = "The display is no longer there.";
        return false;
      }
      area_ = x_->monitors[filter_.id - 1];
      drawable_ = x_->root();
      if (x_->bitsPerPixel(x_->screen->root_depth) != 32) {
        error = "Only X displays of 24 or 32 bits per pixel can be captured.";
        return false;
      }
      return true;
    }
    if (!x_->composite) {
      error = "The X server cannot redirect windows (no Composite extension).";
      return false;
    }
    window_ = filter_.id;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    auto bad = own(xcb_request_check(
        x_->c, xcb_change_window_attributes_checked(x_->c, window_, XCB_CW_EVENT_MASK, &mask)));
    if (bad) {
      error = kWindowClosedText;
      window_ = XCB_NONE;
      return false;
    }
    if (own(xcb_request_check(x_->c, xcb_composite_redirect_window_checked(
                                         x_->c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)))) {
      error = "The X server refused to redirect the window.";
      return false;
    }
    redirected_ = true;
    if (!namePixmap()) {
      error = kWindowUnmappedText;
      return false;
    }
    if (x_->bitsPerPixel(depth_) != 32) {
      error = "Only windows of 24 or 32 bits per pixel can be captured.";
      return false;
    }
    return true;
  }

  // A window's pixmap holds its border too; the area is the inside. A resize needs a new pixmap.
  bool namePixmap() {
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(x_->c, pixmap_);
    pixmap_ = xcb_generate_id(x_->c);
    if (own(xcb_request_check(x_->c,
                              xcb_composite_name_window_pixmap_checked(x_->c, window_, pixmap_)))) {
      pixmap_ = XCB_NONE;
      return false;
    }
    auto g = own(xcb_get_geometry_reply(x_->c, xcb_get_geometry(x_->c, window_), nullptr));
    if (!g) return false;
    area_ = {g->border_width, g->border_width, g->width, g->height};
    depth_ = g->depth;
    drawable_ = pixmap_;
    return true;
  }

  void releaseWindow() {
    if (window_ == XCB_NONE) return;
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(x_->c, pixmap_);
    if (redirected_) {
      xcb_composite_unredirect_window(x_->c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(x_->c, window_, XCB_CW_EVENT_MASK, &none);
    xcb_flush(x_->c);
    pixmap_ = XCB_NONE;
    window_ = XCB_NONE;
    redirected_ = false;
  }

  // Events of the captured window: closing or hiding it ends the stream; a resize names a new
  // pixmap, which the converter scales to the configured size. Returns the end's text, if any.
  std::optional<std::string> handleEvents() {
    std::optional<std::string> end;
    while (auto event = own(xcb_poll_for_event(x_->c))) {
      switch (event->response_type & 0x7F) {
        case XCB_DESTROY_NOTIFY:
          if (reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == window_) {
            end = kWindowClosedText;
          }
          break;
        case XCB_UNMAP_NOTIFY:
          if (!end && reinterpret_cast<xcb_unmap_notify_event_t*>(event.get())->window == window_) {
            end = kWindowUnmappedText;
          }
          break;
        case XCB_CONFIGURE_NOTIFY: {
          const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
          if (e->window == window_ && (e->width != area_.width || e->height != area_.height)) {
            resized_ = true;
          }
          break;
        }
        default:
          break;
      }
    }
    if (xcb_connection_has_error(x_->c)) end = kServerLostText;
    return end;
  }

  // Grabs, converts and queues one frame; the end's text when the source went away.
  std::optional<std::string> captureOne() {
    if (window_ != XCB_NONE) {
      if (auto end = handleEvents()) return end;
      if (resized_ && !namePixmap()) return std::nullopt;  // an unmap follows, or the next try
      resized_ = false;
    } else if (xcb_connection_has_error(x_->c)) {
      return std::string(kServerLostText);
    }
    std::lock_guard<std::mutex> lock(outputsMutex_);
    const size_t depth = static_cast<size_t>(std::max(1, config_.queueDepth));
    bool room = false;
    for (auto& [output, queue] : outputs_) room = room || queue->pending() < depth;
    if (!room || area_.width <= 0 || area_.height <= 0) return std::nullopt;  // dropped
    if (!shm_.read(drawable_, area_.x, area_.y, area_.width, area_.height)) return std::nullopt;
    if (config_.showsCursor && x_->xfixes) {
      int originX = area_.x;
      int originY = area_.y;
      if (window_ != XCB_NONE) {
        auto t = own(xcb_translate_coordinates_reply(
            x_->c, xcb_translate_coordinates(x_->c, window_, x_->root(), 0, 0), nullptr));
        originX = t ? t->dst_x : 0;
        originY = t ? t->dst_y : 0;
      }
      drawCursor(*x_, shm_.data(), area_.width, area_.height, originX, originY);
    }
    // A picture that has not changed since the last delivered one is not delivered again, as the
    // platform's idle frames carry no image: on a still screen the program's idle re-send, not
    // the frame rate, paces the packets.
    const size_t bytes = static_cast<size_t>(area_.width) * area_.height * 4;
    if (area_.width == lastWidth_ && area_.height == lastHeight_ && lastImage_.size() == bytes &&
        std::memcmp(lastImage_.data(), shm_.data(), bytes) == 0) {
      return std::nullopt;
    }
    PixelBufferRef buffer = converter_.convert(shm_.data(), area_.width, area_.height, config_);
    if (!buffer) return std::nullopt;
    bool everyOutput = true;
    for (auto& [output, queue] : outputs_) {
      if (queue->pending() >= depth) {
        everyOutput = false;
        continue;
      }
      queue->async([output = output, buffer] {
        output->didOutputSampleBuffer(SampleBuffer{true, buffer}, StreamOutputType::screen);
      });
    }
    // An output that missed this picture gets it with the next grab, even when nothing changed.
    if (everyOutput) {
      lastImage_.assign(shm_.data(), shm_.data() + bytes);
      lastWidth_ = area_.width;
      lastHeight_ = area_.height;
    } else {
      lastImage_.clear();
    }
    return std::nullopt;
  }

  void startPacer(std::function<void(std::optional<PlatformError>)> completion) {
    pacerStop_ = false;
    pacerRunning_ = true;
    const int32_t scale = std::max(1, config_.minimumFrameIntervalTimescale);
    const auto interval = std::chrono::nanoseconds(
        std::max<int64_t>(1, config_.minimumFrameIntervalValue) * 1000000000LL / scale);
    pacer_ = std::thread([this, interval, completion = std::move(completion)] {
      std::string error;
      const bool ready = setUp(error);
      if (ready) {
        platform_->async([completion] { completion(std::nullopt); });
      } else {
        platform_->async([completion, error] { completion(PlatformError{error}); });
      }
      auto next = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(pacerMutex_);
      while (ready && !pacerStop_) {
        lock.unlock();
        const std::optional<std::string> end = captureOne();
        lock.lock();
        // A stream being stopped has not ended on its own, also when the stop had to cut the
        // connection to free this thread.
        if (end && !pacerStop_) {
          platform_->async([delegate = delegate_, text = *end] {
            const PlatformError error{text};
            if (delegate) delegate->didStopWithError(&error);
          });
          break;
        }
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // behind: skip rather than burst
        pacerWake_.wait_until(lock, next, [this] { return pacerStop_; });
      }
      pacerRunning_ = false;
      pacerWake_.notify_all();
    });
  }

  // Bounded: a server that stopped answering holds the pacer in a reply, and nothing would end
  // the wait; once the pacer has had its time, the connection is shut down, which fails every
  // reply still awaited on it.
  void stopPacer() {
    {
      std::unique_lock<std::mutex> lock(pacerMutex_);
      pacerStop_ = true;
      pacerWake_.notify_all();
      if (!pacerWake_.wait_for(lock, kPacerStopWait, [this] { return !pacerRunning_; })) {
        ::shutdown(xcb_get_file_descriptor(x_->c), SHUT_RDWR);
      }
    }
    if (pacer_.joinable()) pacer_.join();
  }

  const std::shared_ptr<XConnection> x_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<SerialQueue> platform_;

  // Touched by the pacer, then by stopCapture and the destructor once the pacer has ended.
  ShmImage shm_;
  FrameConverter converter_;
  xcb_drawable_t drawable_ = XCB_NONE;
  MonitorRect area_;
  xcb_window_t window_ = XCB_NONE;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  int depth_ = 0;
  bool redirected_ = false;
  bool resized_ = false;
  std::vector<uint8_t> lastImage_;  // the last delivered grab, cursor drawn in
  int lastWidth_ = 0;
  int lastHeight_ = 0;

  std::mutex outputsMutex_;
  std::vector<std::pair<std::shared_ptr<StreamOutput>, std::shared_ptr<SerialQueue>>> outputs_;

  std::mutex pacerMutex_;
  std::condition_variable pacerWake_;
  bool pacerStop_ = false;
  bool pacerRunning_ = false;
  std::thread pacer_;
};

}  // namespace

struct X11Screen::State {
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("x11-screen.platform");
  std::mutex mutex;
  std::shared_ptr<XConnection> connection;
};

X11Screen::X11Screen(std::optional<std::string> display)
    : display_(std::move(display)), state_(std::make_shared<State>()) {}

X11Screen::~X11Screen() = default;

bool X11Screen::preflightScreenCaptureAccess() {
  return true;
}

void X11Screen::getShareableContent(
    bool /*excludingDesktopWindows*/, bool onScreenWindowsOnly,
    std::function<void(std::shared_ptr<ShareableContent>, std::optional<PlatformError>)>
        completion) {
  std::string name;
  if (display_) {
    name = *display_;
  } else if (const char* env = std::getenv("DISPLAY")) {
    name = env;
  }
  if (name.empty()) {
    state_->queue->async([completion] { completion(nullptr, std::nullopt); });
    return;
  }
  // Connecting waits for the server's answer; a server that never gives one keeps only this
  // thread, while the caller's bounded wait reports that nothing could be listed.
  std::thread([state = state_, name, onScreenWindowsOnly, completion] {
    std::shared_ptr<XConnection> x;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // A server that went away since the last listing is connected to afresh.
      if (!state->connection || xcb_connection_has_error(state->connection->c)) {
        state->connection = XConnection::open(name);
      }
      x = state->connection;
    }
    std::shared_ptr<ShareableContent> content = x ? listContent(*x, onScreenWindowsOnly) : nullptr;
    state->queue->async([completion, content] { completion(content, std::nullopt); });
  }).detach();
}

std::shared_ptr<CaptureStream> X11Screen::createStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       std::shared_ptr<StreamDelegate> delegate) {
  std::shared_ptr<XConnection> x;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    x = state_->connection;
  }
  if (!x) return nullptr;
  return std::make_shared<X11Stream>(std::move(x), filter, configuration, std::move(delegate),
                                     state_->queue);
}

}  // namespace tarnel
