// Arbitrary bytes opened as a media file through FileDecoders (the first bytes that route a
// file, the WAV chunk walk with its ADPCM fact and RF64 sizes, then libsndfile), read in
// chunks and sought to positions the input chooses. Checks the format and every read's count.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/engine/media/file_decoders.h"

namespace audio = tarnel::audio;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// One in-memory file for the whole run, opened by its /proc path like any file.
struct MemoryFile {
  int fd = ::memfd_create("engine_media", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  bool fill(std::uint8_t const* data, std::size_t size) {
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
      ssize_t const n = ::pwrite(fd, data + done, size - done, off_t(done));
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
};

// Reads up to `frames` frames in chunks; every answer within what was asked for.
void readSome(audio::Decoder& d, std::vector<float>& buffer, int channels, int frames) {
  constexpr int kChunk = 1024;
  for (int left = frames; left > 0;) {
    int const want = left < kChunk ? left : kChunk;
    int const got = d.read(buffer.data(), want);
    check(got <= want);
    if (got <= 0) return;
    for (std::size_t i = 0; i < std::size_t(got) * std::size_t(channels); ++i) {
      volatile float v = buffer[i];
      (void)v;
    }
    left -= got;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static MemoryFile file;
  if (!file.fill(data, size)) return 0;
  audio::FileDecoders decoders;
  audio::DecoderOpen opened = decoders.open(file.path, 48000);
  if (opened.decoder == nullptr) {
    check(opened.code != 0 && !opened.message.empty());
    return 0;
  }
  check(opened.code == 0);
  audio::Decoder& d = *opened.decoder;
  audio::DecoderFormat const format = d.format();
  check(format.channels > 0 && format.sampleRate > 0 && format.frames >= -1);
  // A bounded amount of work per input, whatever the header claims.
  if (format.channels > 1024) return 0;
  std::vector<float> buffer(std::size_t(1024) * std::size_t(format.channels));
  readSome(d, buffer, format.channels, 8192);
  // Seek targets from the last bytes of the input: near the start, past the end, far away.
  std::int64_t const length = format.frames >= 0 ? format.frames : 4096;
  std::int64_t const targets[] = {
      size > 0 ? data[size - 1] : 0,
      length + 17,
      size > 1 ? (std::int64_t(data[size - 2]) << 24) : 1 << 20,
      0,
  };
  for (std::int64_t target : targets) {
    bool const ok = d.seek(target);
    int const got = d.read(buffer.data(), 256);
    check(got <= 256);
    if (format.frames >= 0 && target >= format.frames) check(got <= 0);
    if (ok) readSome(d, buffer, format.channels, 2048);
  }
  return 0;
}
