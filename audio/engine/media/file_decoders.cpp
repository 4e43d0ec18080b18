#include "audio/engine/media/file_decoders.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarnel::audio {
namespace {

constexpr char kCannotDecode[] = "The file's audio cannot be decoded.";

// Opens path for reading without blocking on a FIFO or a device; -1 unless it is a regular file.
// A path with a NUL byte would name another file than the one given.
int openRegular(std::string const& path) {
  if (path.find('\0') != std::string::npos) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int const flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::uint32_t le32(unsigned char const* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(unsigned char const* p) {
  return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

// The sample count of a WAV file's "fact" chunk (the ds64 count in RF64) when the file holds
// ADPCM, whose blocks are padded to whole blocks; -1 otherwise.
std::int64_t adpcmSampleCount(int fd) {
  unsigned char head[12];
  if (::pread(fd, head, 12, 0) != 12) return -1;
  bool const rf64 = std::memcmp(head, "RF64", 4) == 0;
  std::uint64_t ds64Count = 0;
  bool haveDs64 = false;
  std::int64_t fact = -1;
  int tag = -1;
  off_t at = 12;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char ch[8];
    if (::pread(fd, ch, 8, at) != 8) break;
    std::uint64_t const size = le32(ch + 4);
    off_t const body = at + 8;
    if (std::memcmp(ch, "ds64", 4) == 0 && size >= 24) {
      unsigned char d[24];
      if (::pread(fd, d, 24, body) == 24) {
        ds64Count = le64(d + 16);
        haveDs64 = true;
      }
    } else if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 2) {
      unsigned char f[26] = {};
      ssize_t const got = ::pread(fd, f, std::min<std::uint64_t>(size, 26), body);
      if (got >= 2) tag = f[0] | f[1] << 8;
      if (tag == 0xFFFE && got >= 26) tag = f[24] | f[25] << 8;  // the sub-format's tag
    } else if (std::memcmp(ch, "fact", 4) == 0 && size >= 4) {
      unsigned char f[4];
      if (::pread(fd, f, 4, body) == 4) fact = le32(f);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      break;
    }
    at = body + off_t(size + (size & 1));
  }
  if (tag != 0x0002 && tag != 0x0011) return -1;  // MS ADPCM, IMA ADPCM
  if (rf64 && fact == 0xFFFFFFFFll && haveDs64) fact = std::int64_t(ds64Count);
  return fact;
}

// A decoder on an open libsndfile handle. Keeps its own read position so that a seek past the
// end leaves nothing to read (libsndfile refuses such a seek and keeps its old position) and so
// that a file's frame count can be tighter than libsndfile's. A failed seek can leave the
// library's decoder unable to seek again (FLAC of unknown length), so the handle is opened
// anew on a duplicate of the file's descriptor, which names the same file whatever happens to
// its path.
class SndfileDecoder : public Decoder {
 public:
  SndfileDecoder(SNDFILE* file, SF_INFO const& info, std::int64_t frames, int fd)
      : file_(file), info_(info), frames_(frames), fd_(fd) {}
  ~SndfileDecoder() override {
    if (file_ != nullptr) sf_close(file_);
    if (fd_ >= 0) ::close(fd_);
  }
  SndfileDecoder(SndfileDecoder const&) = delete;
  SndfileDecoder& operator=(SndfileDecoder const&) = delete;

  DecoderFormat format() const override { return {info_.samplerate, info_.channels, frames_}; }

  bool seek(std::int64_t frame) override {
    frame = std::max<std::int64_t>(frame, 0);
    if (frames_ >= 0 && frame >= frames_) {
      position_ = frames_;
      atEnd_ = true;
      return pastEndSeekSucceeds() || frame == frames_;
    }
    if (file_ == nullptr || sf_seek(file_, frame, SEEK_SET) < 0) {
      atEnd_ = true;  // an unknown length ends before the frame
      reopen();
      return false;
    }
    position_ = frame;
    atEnd_ = false;
    return true;
  }

  int read(float* out, int frames) override {
    if (frames <= 0 || atEnd_ || file_ == nullptr) return 0;
    std::int64_t n = frames;
    if (frames_ >= 0) n = std::min<std::int64_t>(n, frames_ - position_);
    if (n <= 0) return 0;
    sf_count_t const got = readFrames(out, n);
    if (got <= 0) return sf_error(file_) != SF_ERR_NO_ERROR ? -1 : 0;
    position_ += got;
    return int(got);
  }

 protected:
  virtual bool pastEndSeekSucceeds() const { return false; }
  virtual sf_count_t readFrames(float* out, sf_count_t frames) = 0;

  // Integer formats: libsndfile hands every integer sample left-justified in 32 bits, so one
  // scale gives s / 2^(bits - 1) for every width (and A-law, mu-law and ADPCM via 16 bits).
  sf_count_t readScaledInts(float* out, sf_count_t frames) {
    std::size_t const ch = std::size_t(info_.channels);
    if (ints_.size() < std::size_t(frames) * ch) ints_.resize(std::size_t(frames) * ch);
    sf_count_t const got = sf_readf_int(file_, ints_.data(), frames);
    for (std::size_t i = 0, n = std::size_t(std::max<sf_count_t>(got, 0)) * ch; i < n; ++i)
      out[i] = float(double(ints_[i]) * (1.0 / 2147483648.0));
    return got;
  }

  SNDFILE* file_;  // null once a reopen failed: nothing more is read
  SF_INFO info_;
  std::int64_t frames_;
  std::int64_t position_ = 0;
  bool atEnd_ = false;
  std::vector<int> ints_;

 private:
  // A fresh handle at the start of the file; kept only when it reads the same stream.
  void reopen() {
    if (fd_ < 0) return;
    sf_close(file_);
    file_ = nullptr;
    int const fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    ::lseek(fd, 0, SEEK_SET);
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd, also on failure
    if (file == nullptr) return;
    if (info.format != info_.format || info.channels != info_.channels ||
        info.samplerate != info_.samplerate) {
      sf_close(file);
      return;
    }
    file_ = file;
  }

  int fd_;  // a duplicate of the descriptor the handle reads, or -1
};

class WavDecoder final : public SndfileDecoder {
 public:
  using SndfileDecoder::SndfileDecoder;

 private:
  bool pastEndSeekSucceeds() const override { return true; }  // a frame past the end is the end
  sf_count_t readFrames(float* out, sf_count_t frames) override {
    int const sub = info_.format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE)
      return sf_readf_float(file_, out, frames);
    return readScaledInts(out, frames);
  }
};

class FlacDecoder final : public SndfileDecoder {
 public:
  using SndfileDecoder::SndfileDecoder;

 private:
  sf_count_t readFrames(float* out, sf_count_t frames) override {
    return readScaledInts(out, frames);
  }
};

// MP3 is decoded to 16-bit samples, one MPEG frame's worth at a time, and scaled by 1/32768.
class Mp3Decoder final : public SndfileDecoder {
 public:
  using SndfileDecoder::SndfileDecoder;

  // The first frames decoded after a jump lack the bit reservoir of the frames before them, so
  // a seek lands early and decodes its way to the frame.
  bool seek(std::int64_t frame) override {
    frame = std::max<std::int64_t>(frame, 0);
    std::int64_t const landing = std::max<std::int64_t>(0, frame - kWarmUpFrames);
    if (!SndfileDecoder::seek(landing)) return false;
    std::vector<float> discard(kChunkSamples, 0.0f);
    while (position_ < frame) {
      sf_count_t const want =
          std::min<sf_count_t>(frame - position_, kChunkSamples / info_.channels);
      sf_count_t const got = readFrames(discard.data(), std::max<sf_count_t>(want, 1));
      if (got <= 0) {
        atEnd_ = true;
        return false;
      }
      position_ += got;
    }
    return true;
  }

 private:
  static constexpr int kChunkSamples = 2304;
  static constexpr std::int64_t kWarmUpFrames = 8 * 1152;

  sf_count_t readFrames(float* out, sf_count_t frames) override {
    int const ch = info_.channels;
    sf_count_t const perChunk = std::max(1, kChunkSamples / ch);
    if (shorts_.size() < std::size_t(perChunk * ch)) shorts_.resize(std::size_t(perChunk * ch));
    sf_count_t done = 0;
    while (done < frames) {
      sf_count_t const got =
          sf_readf_short(file_, shorts_.data(), std::min(frames - done, perChunk));
      if (got <= 0) break;
      float* dst = out + done * ch;
      for (sf_count_t i = 0; i < got * ch; ++i) dst[i] = float(shorts_[std::size_t(i)]) / 32768.0f;
      done += got;
    }
    return done;
  }

  std::vector<short> shorts_;
};

}  // namespace

MediaKind sniffMedia(std::string const& path) {
  int const fd = openRegular(path);
  if (fd < 0) return MediaKind::Unreadable;
  unsigned char b[16] = {};
  ssize_t n = 0;
  while (n < 16) {
    ssize_t const r = ::read(fd, b + n, std::size_t(16 - n));
    if (r <= 0) break;
    n += r;
  }
  ::close(fd);
  auto is = [&](int at, char const* text) { return std::memcmp(b + at, text, 4) == 0; };
  if (n >= 12 && (is(0, "RIFF") || is(0, "RF64")) && is(8, "WAVE")) return MediaKind::Wav;
  if (n >= 4 && is(0, "fLaC")) return MediaKind::Flac;
  if (n >= 3 && std::memcmp(b, "ID3", 3) == 0) return MediaKind::Mp3;
  if (n >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x06) != 0) return MediaKind::Mp3;
  if (n >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3)
    return MediaKind::WebM;
  if (n >= 8 && is(4, "ftyp")) return MediaKind::IsoMedia;
  return MediaKind::Other;
}

DecoderOpen openWithSndfile(std::string const& path, MediaKind kind) {
  DecoderOpen result{nullptr, 2, kCannotDecode};
  if (kind != MediaKind::Wav && kind != MediaKind::Flac && kind != MediaKind::Mp3) return result;
  int const fd = openRegular(path);
  if (fd < 0) return result;
  std::int64_t const adpcmCount = kind == MediaKind::Wav ? adpcmSampleCount(fd) : -1;
  int const spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // for a reopen; -1 leaves none
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd, also on failure
  if (file == nullptr) {
    if (spare >= 0) ::close(spare);
    return result;
  }
  int const major = info.format & SF_FORMAT_TYPEMASK;
  bool const matches =
      (kind == MediaKind::Wav &&
       (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64)) ||
      (kind == MediaKind::Flac && major == SF_FORMAT_FLAC) ||
      (kind == MediaKind::Mp3 && major == SF_FORMAT_MPEG);
  if (!matches || info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    if (spare >= 0) ::close(spare);
    return result;
  }
  std::int64_t frames = info.frames;
  if (frames == SF_COUNT_MAX || frames < 0) frames = -1;  // a stream that did not say
  if (adpcmCount >= 0 && frames >= 0) frames = std::min(frames, adpcmCount);
  switch (kind) {
    case MediaKind::Wav:
      result.decoder = std::make_unique<WavDecoder>(file, info, frames, spare);
      break;
    case MediaKind::Flac:
      result.decoder = std::make_unique<FlacDecoder>(file, info, frames, spare);
      break;
    default:
      result.decoder = std::make_unique<Mp3Decoder>(file, info, -1, spare);
      break;
  }
  result.code = 0;
  result.message.clear();
  return result;
}

DecoderOpen FileDecoders::open(std::string const& path, int sampleRate) {
  MediaKind const kind = sniffMedia(path);
  switch (kind) {
    case MediaKind::Unreadable:
      return {nullptr, 1, "The file is not there (" + path + ")."};
    case MediaKind::Wav:
    case MediaKind::Flac:
      return openWithSndfile(path, kind);
    case MediaKind::Mp3:
      if (usePlatform()) {
        DecoderOpen platform = platform_->open(path, sampleRate);
        if (platform.decoder || platform.code == 3) return platform;
      }
      return openWithSndfile(path, kind);
    case MediaKind::WebM:
      return {nullptr, 2,
              "WebM audio (Opus, Vorbis) is not decoded by the audio engine yet; this file plays "
              "silent."};
    case MediaKind::IsoMedia:
    case MediaKind::Other:
      break;
  }
  if (usePlatform()) return platform_->open(path, sampleRate);
  return {nullptr, 2, kCannotDecode};
}

}  // namespace tarnel::audio
