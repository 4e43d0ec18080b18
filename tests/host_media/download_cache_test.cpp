// The download cache on the fake loader: cache names, one download per URL, every completion
// outcome and its message, cached copies, no retries, and destruction with a download running.

#include "audio/host/mac/download_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/host/platform/fake_loader.h"
#include "audio/host/platform/sha256.h"
#include "tests/host_media/media_files.h"

namespace tarnel::audio {
namespace {

namespace fs = std::filesystem;
using platform::FakeLoader;
using platform::LoadOutcome;

constexpr char kUrl[] = "https://example.com/media/song.mp3";
constexpr char kUrlHash[] = "70c68e6332afabc83f71677452eb2aedf5806d9c4f6236d03c41d348358b2bc3";

TEST(DownloadCache, Sha256Vectors) {
  EXPECT_EQ(platform::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DownloadCache, CacheNamesAreTheUrlDigestAndItsExtension) {
  struct Case {
    std::string url;
    std::string extension;
    std::string name;  // empty: digest + extension, not checked against a vector
  };
  Case const cases[] = {
      {kUrl, ".mp3", std::string(kUrlHash) + ".mp3"},
      {"https://example.com/media/song.mp3?token=1", ".mp3",
       "1ac1d9a7cfc84b47045747106dd6f4c2ac5d23e14ee24ae9a945087ef96319f2.mp3"},
      {"https://example.com/media/song.mp3?token=2", ".mp3",
       "f34401dd06ca038586c18687c1aa90ecdd88040b4c561c47c3aac360ebfba2a9.mp3"},
      {"http://host/a.b/file", "",  // a dot in an earlier segment
       "da96d5b3c30664e5b7cdee2dc1b0b920ba4df6a00bbe4f34e6d11f486031c7bb"},
      {"https://x/y/file", "", ""},
      {"https://x/y/file.abcde", ".abcde", ""},  // 6 with the dot
      {"https://x/y/file.abcdef", "", ""},       // 7 with the dot
      {"https://x/y/file.", ".", ""},
      {"https://x/song.m4a#part.long-fragment", ".m4a", ""},
      {"https://x/song.m4a?a=b.c#d", ".m4a", ""},
      {"https://x/song?name=a.wav", "", ""},  // the query is not looked at
      {"song.wav", ".wav", ""},               // no '/' at all
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(cacheExtension(c.url), c.extension);
    std::string const name = cacheFileName(c.url);
    EXPECT_EQ(name, platform::sha256Hex(c.url) + c.extension);
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name);
    }
  }
}

class DownloadCacheFake : public ::testing::Test {
 protected:
  DownloadCacheFake()
      : folder_(temp_.file("cache/audio-cache")),
        loader_(std::make_shared<FakeLoader>()),
        port_(makeMediaFetch(folder_, loader_)) {}

  std::string pathOf(std::string const& url) const { return folder_ + "/" + cacheFileName(url); }

  test::TempFolder temp_;
  std::string folder_;
  std::shared_ptr<FakeLoader> loader_;
  std::unique_ptr<MediaFetchPort> port_;
};

TEST_F(DownloadCacheFake, TwoRequestsStartOneDownloadAndStayPendingUntilItEnds) {
  ASSERT_NE(port_, nullptr);
  FetchResult const a = port_->fetch(kUrl);
  FetchResult const b = port_->fetch(kUrl);
  for (FetchResult const& r : {a, b}) {
    EXPECT_EQ(r.state, FetchResult::kPending);
    EXPECT_EQ(r.path, folder_ + "/" + kUrlHash + ".mp3");
    EXPECT_EQ(r.message, "");
  }
  ASSERT_EQ(loader_->loads(), 1u);
  EXPECT_EQ(loader_->load(0).url, kUrl);
  EXPECT_EQ(loader_->load(0).folder, folder_);
  EXPECT_TRUE(fs::is_directory(folder_));  // made, with its parent, for the download

  ASSERT_TRUE(loader_->complete(0, {false, "", "", true, 200}, "media bytes"));
  FetchResult const done = port_->fetch(kUrl);
  EXPECT_EQ(done.state, FetchResult::kReady);
  EXPECT_EQ(test::fileContents(done.path), "media bytes");
  EXPECT_EQ(test::downloadTemporaries(folder_), 0);
  EXPECT_EQ(loader_->loads(), 1u);
}

TEST_F(DownloadCacheFake, EveryCompletionOutcomeWithItsMessageAndNoRetry) {
  struct Case {
    char const* name;
    LoadOutcome outcome;
    std::optional<std::string> body;
    std::int32_t state;
    char const* message;
  };
  char const kNotSent[] = "The server did not send the file.";
  Case const cases[] = {
      {"200", {false, "", "", true, 200}, "bytes", FetchResult::kReady, ""},
      {"299", {false, "", "", true, 299}, "bytes", FetchResult::kReady, ""},
      {"not-http", {false, "", "", false, 0}, "bytes", FetchResult::kReady, ""},
      {"404", {false, "", "", true, 404}, "Not Found", FetchResult::kFailed, kNotSent},
      {"199", {false, "", "", true, 199}, "bytes", FetchResult::kFailed, kNotSent},
      {"300", {false, "", "", true, 300}, "bytes", FetchResult::kFailed, kNotSent},
      {"empty-body", {false, "", "", true, 200}, "", FetchResult::kFailed, kNotSent},
      {"no-file", {false, "", "", true, 200}, std::nullopt, FetchResult::kFailed, kNotSent},
      // The folder could hold no file: a body that came is not kept; a refusal stays one.
      {"unstored",
       {false, "", "", true, 200, true},
       std::nullopt,
       FetchResult::kFailed,
       "The downloaded file could not be kept."},
      {"unstored-404",
       {false, "", "", true, 404, true},
       std::nullopt,
       FetchResult::kFailed,
       kNotSent},
      {"error",
       {true, "Timeout was reached.", "", false, 0},
       std::nullopt,
       FetchResult::kFailed,
       "The file could not be downloaded: Timeout was reached."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const url = std::string("https://example.com/") + c.name + ".wav";
    std::size_t const load = loader_->loads();
    ASSERT_EQ(port_->fetch(url).state, FetchResult::kPending);
    ASSERT_EQ(loader_->loads(), load + 1);
    ASSERT_TRUE(loader_->complete(load, c.outcome, c.body));
    for (int again = 0; again < 2; ++again) {
      FetchResult const r = port_->fetch(url);
      EXPECT_EQ(r.state, c.state);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.path, pathOf(url));
    }
    EXPECT_EQ(loader_->loads(), load + 1);  // a failed URL is not tried again
    EXPECT_EQ(fs::exists(pathOf(url)), c.state == FetchResult::kReady);
    if (c.state == FetchResult::kReady) {
      EXPECT_EQ(test::fileContents(pathOf(url)), *c.body);
    }
    EXPECT_EQ(test::downloadTemporaries(folder_), 0);
  }
}

TEST_F(DownloadCacheFake, AFileThatCannotBeMovedIntoPlaceIsNotKept) {
  fs::create_directories(pathOf(kUrl) + "/occupied");  // a folder where the file should go
  ASSERT_EQ(port_->fetch(kUrl).state, FetchResult::kPending);
  ASSERT_TRUE(loader_->complete(0, {false, "", "", true, 200}, "bytes"));
  FetchResult const r = port_->fetch(kUrl);
  EXPECT_EQ(r.state, FetchResult::kFailed);
  EXPECT_EQ(r.message, "The downloaded file could not be kept.");
  EXPECT_EQ(test::downloadTemporaries(folder_), 0);
}

TEST_F(DownloadCacheFake, ACachedCopyIsReadyWithoutTheLoaderButAnEmptyOneIsNot) {
  fs::create_directories(folder_);
  std::string const other = "https://example.com/empty.mp3";
  std::ofstream(pathOf(kUrl)) << "cached earlier";
  std::ofstream{pathOf(other)};  // zero length: what an interrupted write leaves
  FetchResult const r = port_->fetch(kUrl);
  EXPECT_EQ(r.state, FetchResult::kReady);
  EXPECT_EQ(r.path, pathOf(kUrl));
  EXPECT_EQ(loader_->loads(), 0u);
  EXPECT_EQ(test::fileContents(r.path), "cached earlier");  // used unchanged

  EXPECT_EQ(port_->fetch(other).state, FetchResult::kPending);
  EXPECT_EQ(loader_->loads(), 1u);
}

TEST_F(DownloadCacheFake, AnAddressThatIsNotAUrlFailsAtOnce) {
  for (std::string const text : {"not a url", "", "/local/path/song.mp3", "://missing"}) {
    SCOPED_TRACE(text);
    for (int again = 0; again < 2; ++again) {
      FetchResult const r = port_->fetch(text);
      EXPECT_EQ(r.state, FetchResult::kFailed);
      EXPECT_EQ(r.message, "The address is not a URL.");
    }
  }
  EXPECT_EQ(loader_->loads(), 0u);
}

TEST_F(DownloadCacheFake, AnEmptyFolderGivesNoPort) {
  EXPECT_EQ(makeMediaFetch(""), nullptr);
  EXPECT_EQ(makeMediaFetch("", loader_), nullptr);
}

TEST_F(DownloadCacheFake, DestroyingThePortCancelsItsDownloads) {
  port_->fetch(kUrl);
  port_->fetch("https://example.com/second.mp3");
  ASSERT_TRUE(loader_->complete(1, {false, "", "", true, 200}, "bytes"));
  port_.reset();
  EXPECT_TRUE(loader_->load(0).cancelled);
  EXPECT_FALSE(loader_->load(1).cancelled);  // it had ended
  EXPECT_FALSE(loader_->complete(0, {false, "", "", true, 200}, "late"));
}

TEST_F(DownloadCacheFake, ACompletionAfterThePortIsGoneTouchesNothing) {
  loader_->honoursCancel = false;  // the completion races the cancel and arrives anyway
  port_->fetch(kUrl);
  port_.reset();
  ASSERT_TRUE(loader_->complete(0, {false, "", "", true, 200}, "late"));
  EXPECT_FALSE(fs::exists(pathOf(kUrl)));
  EXPECT_EQ(test::downloadTemporaries(folder_), 0);  // its file is removed
}

}  // namespace
}  // namespace tarnel::audio
