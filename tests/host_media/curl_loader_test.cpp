// The libcurl loader against a loopback HTTP server that the test starts: through the download
// cache (200, 404, redirects, a refused connection, a slow body cut by the timeout, file://),
// and directly (cancellation, destruction with a transfer running).

#include "audio/host/platform/curl_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "audio/host/mac/download_cache.h"
#include "tests/host_media/loopback_http.h"
#include "tests/host_media/media_files.h"

namespace tarnel::audio {
namespace {

namespace fs = std::filesystem;
using platform::CurlLoader;
using platform::CurlOptions;
using platform::LoadOutcome;

// Asks until the answer is no longer pending; the bound only keeps a fault from hanging.
FetchResult settle(MediaFetchPort& port, std::string const& url) {
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  FetchResult r = port.fetch(url);
  while (r.state == FetchResult::kPending && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = port.fetch(url);
  }
  return r;
}

constexpr char kPrefix[] = "The file could not be downloaded: ";

TEST(CurlLoader, DownloadsThroughTheCache) {
  test::LoopbackHttp server;
  ASSERT_NE(server.port(), 0);
  test::TempFolder temp;
  std::string const folder = temp.file("audio-cache");
  std::string const local = temp.file("local.mp3");
  std::ofstream(local) << "local bytes";
  CurlOptions options;
  options.totalTimeoutMs = 3000;  // the slow body never ends: this cuts it
  auto port = makeMediaFetch(folder, std::make_shared<CurlLoader>(options));

  struct Case {
    std::string url;
    std::int32_t state;
    std::string message;  // exact, or the start of the message when `prefixOnly`
    bool prefixOnly;
    std::string body;  // the cached file's content when ready
  };
  std::string const refused = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x.mp3";
  Case const cases[] = {
      {server.url("/file.mp3"), FetchResult::kReady, "", false, test::kFileBody},
      {server.url("/redirect.mp3"), FetchResult::kReady, "", false, test::kFileBody},
      {server.url("/missing.mp3"), FetchResult::kFailed, "The server did not send the file.", false,
       ""},
      {server.url("/empty.mp3"), FetchResult::kFailed, "The server did not send the file.", false,
       ""},
      {server.url("/loop.mp3"), FetchResult::kFailed, kPrefix, true, ""},
      {server.url("/to-file.mp3"), FetchResult::kFailed, kPrefix, true, ""},
      {server.url("/slow.mp3"), FetchResult::kFailed, kPrefix, true, ""},
      {refused, FetchResult::kFailed, kPrefix, true, ""},
      {"file://" + local, FetchResult::kFailed,
       std::string(kPrefix) + "Only http and https addresses are downloaded.", false, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.url);
    FetchResult const r = settle(*port, c.url);
    EXPECT_EQ(r.state, c.state);
    if (c.prefixOnly) {
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
      EXPECT_GT(r.message.size(), c.message.size());
      EXPECT_EQ(r.message.back(), '.');
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(r.path, folder + "/" + cacheFileName(c.url));
    EXPECT_EQ(fs::exists(r.path), c.state == FetchResult::kReady);
    if (c.state == FetchResult::kReady) {
      EXPECT_EQ(test::fileContents(r.path), c.body);
    }
    EXPECT_EQ(settle(*port, c.url).message, r.message);  // and on every later request
  }
  EXPECT_EQ(server.requests("/file.mp3"), 2);  // once itself, once through the redirect
  EXPECT_EQ(server.requests("/missing.mp3"), 1);
  EXPECT_EQ(server.requests("/loop.mp3"), 6);  // the first request and five redirects
  EXPECT_EQ(test::downloadTemporaries(folder), 0);

  // A later run finds the downloads without the network.
  port.reset();
  auto again = makeMediaFetch(folder, std::make_shared<CurlLoader>(options));
  EXPECT_EQ(again->fetch(server.url("/file.mp3")).state, FetchResult::kReady);
  EXPECT_EQ(server.requests("/file.mp3"), 2);
}

TEST(CurlLoader, AFolderThatCannotHoldTheFileKeepsNothingButTellsRefusalsApart) {
  test::LoopbackHttp server;
  test::TempFolder temp;
  std::ofstream(temp.file("plain")) << "a file, not a folder";
  std::string const folder = temp.file("plain/audio-cache");  // can never be made
  auto port = makeMediaFetch(folder, std::make_shared<CurlLoader>());
  struct Case {
    std::string url;
    std::string message;
  };
  std::string const refused = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x.mp3";
  Case const cases[] = {
      {server.url("/file.mp3"), "The downloaded file could not be kept."},
      {server.url("/missing.mp3"), "The server did not send the file."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.url);
    FetchResult const r = settle(*port, c.url);
    EXPECT_EQ(r.state, FetchResult::kFailed);
    EXPECT_EQ(r.message, c.message);
  }
  FetchResult const r = settle(*port, refused);
  EXPECT_EQ(r.state, FetchResult::kFailed);
  EXPECT_EQ(r.message.rfind(kPrefix, 0), 0u) << r.message;
  EXPECT_EQ(server.requests("/file.mp3"), 1);
}

TEST(CurlLoader, CancelStopsATransferAndItsCallback) {
  test::LoopbackHttp server;
  test::TempFolder temp;
  CurlLoader loader;  // default timeouts: only the cancel can end the slow transfer
  std::atomic<int> calls{0};
  std::uint64_t const id =
      loader.start(server.url("/slow.mp3"), temp.path(), [&](LoadOutcome) { ++calls; });
  ASSERT_TRUE(server.waitForRequest("/slow.mp3"));
  EXPECT_EQ(test::downloadTemporaries(temp.path()),
            1);  // the body goes to a file inside the folder
  loader.cancel(id);
  EXPECT_TRUE(server.waitForSlowClientGone());
  // The file is removed by the worker; a normal transfer after it shows the worker has passed.
  std::promise<LoadOutcome> next;
  loader.start(server.url("/file.mp3"), temp.path(), [&](LoadOutcome o) { next.set_value(o); });
  LoadOutcome const o = next.get_future().get();
  EXPECT_FALSE(o.failed);
  EXPECT_TRUE(o.http);
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(test::fileContents(o.file), test::kFileBody);
  EXPECT_EQ(o.file.rfind(temp.path() + "/", 0), 0u);
  fs::remove(o.file);
  EXPECT_EQ(test::downloadTemporaries(temp.path()), 0);
  EXPECT_EQ(calls.load(), 0);
}

TEST(CurlLoader, DestroyingThePortEndsARunningDownload) {
  test::LoopbackHttp server;
  test::TempFolder temp;
  std::string const folder = temp.file("audio-cache");
  auto port = makeMediaFetch(folder);  // the program's own loader and timeouts
  ASSERT_EQ(port->fetch(server.url("/slow.mp3")).state, FetchResult::kPending);
  ASSERT_TRUE(server.waitForRequest("/slow.mp3"));
  port.reset();  // without the cancel this would wait for the ten-minute timeout
  EXPECT_TRUE(server.waitForSlowClientGone());
  EXPECT_EQ(test::downloadTemporaries(folder), 0);
  EXPECT_FALSE(fs::exists(folder + "/" + cacheFileName(server.url("/slow.mp3"))));
}

TEST(CurlLoader, ParsesUrls) {
  struct Case {
    char const* text;
    bool url;
  };
  Case const cases[] = {{"https://example.com/a.mp3", true},
                        {"http://127.0.0.1:8/x", true},
                        {"file:///tmp/x.wav", true},
                        {"ftp://host/x", true},
                        {"not a url", false},
                        {"/tmp/x.wav", false},
                        {"", false},
                        {"https://exa mple.com/", false}};
  for (Case const& c : cases) EXPECT_EQ(platform::parsesAsUrl(c.text), c.url) << c.text;
}

}  // namespace
}  // namespace tarnel::audio
