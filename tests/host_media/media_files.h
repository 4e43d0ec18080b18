#pragma once
// Small media files made at test time with Debian's ffmpeg in a temporary folder, and the tone
// measures the real-decoding tests check. Test thread only.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnel::audio::test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-media-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(TempFolder const&) = delete;
  TempFolder& operator=(TempFolder const&) = delete;

  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs ffmpeg with the input and output arguments to make out; true when it succeeded.
inline bool makeMedia(std::string const& args, std::string const& out) {
  std::string const cmd = "ffmpeg -nostdin -hide_banner -v error -y " + args + " '" + out + "'";
  int const rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// One channel of interleaved samples, frames [from, to).
inline std::vector<float> channelOf(std::vector<float> const& s, int channels, int c,
                                    std::size_t from, std::size_t to) {
  std::vector<float> out;
  for (std::size_t f = from; f < to && f * std::size_t(channels) < s.size(); ++f)
    out.push_back(s[f * std::size_t(channels) + std::size_t(c)]);
  return out;
}

// The tone's frequency from its rising zero crossings, in Hz.
inline double toneFrequency(std::vector<float> const& x, double rate) {
  int first = -1, last = -1, count = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (first < 0) first = int(i);
      last = int(i);
      ++count;
    }
  if (count < 2) return 0.0;
  return double(count - 1) * rate / double(last - first);
}

inline std::string fileContents(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files in folder whose names begin with ".download-": the loaders' temporaries.
inline int downloadTemporaries(std::string const& folder) {
  int n = 0;
  std::error_code ec;
  for (auto const& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(".download-", 0) == 0) ++n;
  return n;
}

inline double rms(std::vector<float> const& x) {
  double sum = 0.0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

}  // namespace tarnel::audio::test
