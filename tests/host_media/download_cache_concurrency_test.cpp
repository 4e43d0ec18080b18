// The download cache while completions arrive on the loader's thread: requests from two threads
// for many URLs, each downloaded once and seen whole once ready. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/host/mac/download_cache.h"
#include "audio/host/platform/curl_loader.h"
#include "tests/host_media/loopback_http.h"
#include "tests/host_media/media_files.h"

namespace tarnel::audio {
namespace {

TEST(DownloadCacheConcurrency, ManyUrlsFromTwoThreadsDownloadOnceAndAreWholeWhenReady) {
  test::LoopbackHttp server;
  test::TempFolder temp;
  auto port = makeMediaFetch(temp.file("audio-cache"));
  constexpr int kUrls = 12;
  std::vector<std::string> urls;
  for (int i = 0; i < kUrls; ++i) urls.push_back(server.url("/n/" + std::to_string(i) + ".mp3"));

  auto poll = [&](std::vector<std::string>* bad) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int ready = 0;
    while (ready < kUrls && std::chrono::steady_clock::now() < until) {
      ready = 0;
      for (int i = 0; i < kUrls; ++i) {
        FetchResult const r = port->fetch(urls[std::size_t(i)]);
        if (r.state == FetchResult::kFailed) bad->push_back(r.message);
        if (r.state != FetchResult::kReady) continue;
        ++ready;
        // Ready means the whole file is in place.
        if (test::fileContents(r.path) != "/n/" + std::to_string(i) + ".mp3")
          bad->push_back(r.path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ready < kUrls) bad->push_back("not all ready");
  };
  std::vector<std::string> badA, badB;
  std::thread other([&] { poll(&badB); });
  poll(&badA);
  other.join();
  EXPECT_TRUE(badA.empty()) << badA.front();
  EXPECT_TRUE(badB.empty()) << badB.front();
  for (int i = 0; i < kUrls; ++i)
    EXPECT_EQ(server.requests("/n/" + std::to_string(i) + ".mp3"), 1) << i;
}

}  // namespace
}  // namespace tarnel::audio
