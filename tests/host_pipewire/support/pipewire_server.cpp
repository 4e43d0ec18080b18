#include "tests/host_pipewire/support/pipewire_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace tarnel::audio::test {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// Waits for a child; SIGKILL after the grace period. Kills the whole group when asked.
void reap(pid_t pid, bool group, int signal) {
  if (pid <= 0) return;
  ::kill(group ? -pid : pid, signal);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(group ? -pid : pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (group) ::kill(-pid, SIGKILL);  // anything the leader left behind
}

std::string shellQuoted(std::string const& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void putU32(std::ofstream& out, std::uint32_t v) {
  out.write(reinterpret_cast<char*>(&v), 4);
}
void putU16(std::ofstream& out, std::uint16_t v) {
  out.write(reinterpret_cast<char*>(&v), 2);
}

}  // namespace

bool waitFor(std::function<bool()> const& condition, std::chrono::milliseconds deadline) {
  auto const end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

PipeWireServer::PipeWireServer() {
  char templ[] = "/tmp/tarnel-pipewire-XXXXXX";
  char* made = ::mkdtemp(templ);
  if (made != nullptr) dir_ = made;
}

PipeWireServer::~PipeWireServer() {
  stop();
  if (!dir_.empty()) run("rm -rf " + shellQuoted(dir_));
}

void PipeWireServer::start() {
  ASSERT_FALSE(dir_.empty()) << "no temporary folder";
  ::chmod(dir_.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  group_ = spawn({"dbus-run-session", "--", "sh", "-c",
                  "pipewire & until [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.05; done; "
                  "exec wireplumber"},
                 dir_ + "/server.log");
  ASSERT_GT(group_, 0) << "could not start dbus-run-session";
  bool const ready = waitFor([&] {
    std::string out;
    return run("pw-metadata -n default 0 2>&1", &out) == 0 &&
           out.find("Found \"default\"") != std::string::npos;
  });
  std::string log;
  run("cat " + shellQuoted(dir_ + "/server.log"), &log);
  ASSERT_TRUE(ready) << "PipeWire and WirePlumber did not come up:\n" << log;
}

void PipeWireServer::stop() {
  reap(group_, true, SIGTERM);
  group_ = -1;
}

pid_t PipeWireServer::spawn(std::vector<std::string> const& args, std::string const& log,
                            bool orphan) const {
  int link[2] = {-1, -1};
  if (orphan && ::pipe(link) != 0) return -1;
  pid_t const pid = ::fork();
  if (pid != 0) {
    if (!orphan) return pid;
    // The middle process reports its child and leaves, so the child's parent is not us.
    ::close(link[1]);
    pid_t grandchild = -1;
    if (pid < 0 || ::read(link[0], &grandchild, sizeof grandchild) != sizeof grandchild) {
      grandchild = -1;
    }
    ::close(link[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return grandchild;
  }
  if (orphan) {
    ::setsid();
    pid_t const child = ::fork();
    if (child != 0) {
      (void)!::write(link[1], &child, sizeof child);
      ::_exit(0);
    }
    ::close(link[0]);
    ::close(link[1]);
  }
  ::setpgid(0, 0);
  FILE* out = std::fopen(log.c_str(), "a");
  if (out != nullptr) {
    ::dup2(fileno(out), 1);
    ::dup2(fileno(out), 2);
  }
  std::vector<char*> argv;
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

int PipeWireServer::run(std::string const& command, std::string* output) const {
  FILE* pipe = ::popen(("timeout 30 " + command).c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output != nullptr) output->append(buffer, n);
  }
  int const status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PipeWireServer::createSink(std::string const& name, std::string const& description) {
  std::string const spec = "{ factory.name=support.null-audio-sink node.name=" + name +
                           " node.description=\"" + description +
                           "\" media.class=Audio/Sink audio.position=[FL FR] object.linger=true }";
  ASSERT_EQ(run("pw-cli create-node adapter " + shellQuoted(spec) + " >/dev/null"), 0);
}

void PipeWireServer::createVirtualSource(std::string const& name, std::string const& description) {
  std::string const spec =
      "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
      description +
      "\" media.class=Audio/Source/Virtual audio.position=[FL FR] object.linger=true }";
  ASSERT_EQ(run("pw-cli create-node adapter " + shellQuoted(spec) + " >/dev/null"), 0);
}

void PipeWireServer::destroyNode(std::string const& name) {
  ASSERT_EQ(run("pw-cli destroy " + shellQuoted(name) + " >/dev/null"), 0);
}

void PipeWireServer::setDefault(std::string const& key, std::string const& name) {
  ASSERT_EQ(run("pw-metadata 0 " + key + " " + shellQuoted("{ \"name\": \"" + name + "\" }") +
                " Spa:String:JSON >/dev/null"),
            0);
}

PipeWireServer::Cat& PipeWireServer::Cat::operator=(Cat&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void PipeWireServer::Cat::stop() {
  if (orphan_ && pid_ > 0) {
    // Not ours to wait for: gone once the kernel no longer lists it, or lists it as a zombie.
    ::kill(pid_, SIGINT);
    std::string const stat = "/proc/" + std::to_string(pid_) + "/stat";
    bool const gone = waitFor(
        [&] {
          std::ifstream in(stat);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::size_t const close = text.rfind(')');
          return !in || close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
        },
        std::chrono::seconds(10));
    if (!gone) ::kill(pid_, SIGKILL);
    pid_ = -1;
    return;
  }
  reap(pid_, false, SIGINT);
  pid_ = -1;
}

PipeWireServer::Cat PipeWireServer::playOrphan(std::string const& target, std::string const& file,
                                               std::string const& properties) const {
  return Cat(spawn({"pw-cat", "--playback", "--target", target, "-P", properties, file},
                   dir_ + "/pw-cat.log", true),
             true);
}

PipeWireServer::Cat PipeWireServer::recordMonitor(std::string const& sink,
                                                  std::string const& file) const {
  return Cat(spawn({"pw-cat", "--record", "--target", sink, "-P", "{ stream.capture.sink=true }",
                    "--rate", "48000", "--channels", "2", "--format", "f32", file},
                   dir_ + "/pw-cat.log"));
}

PipeWireServer::Cat PipeWireServer::play(std::string const& target, std::string const& file,
                                         std::string const& properties) const {
  std::vector<std::string> args{"pw-cat", "--playback", "--target", target};
  if (!properties.empty()) args.insert(args.end(), {"-P", properties});
  args.push_back(file);
  return Cat(spawn(args, dir_ + "/pw-cat.log"));
}

void writeToneWav(std::string const& file, double frequency, double amplitude, double seconds,
                  int rate) {
  std::uint32_t const frames = std::uint32_t(seconds * rate);
  std::uint32_t const bytes = frames * 2 * 4;
  std::ofstream out(file, std::ios::binary);
  out.write("RIFF", 4);
  putU32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  putU32(out, 16);
  putU16(out, 3);  // IEEE float
  putU16(out, 2);
  putU32(out, std::uint32_t(rate));
  putU32(out, std::uint32_t(rate) * 8);
  putU16(out, 8);
  putU16(out, 32);
  out.write("data", 4);
  putU32(out, bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    float const v = float(amplitude * std::sin(2 * M_PI * frequency * i / rate));
    out.write(reinterpret_cast<char const*>(&v), 4);
    out.write(reinterpret_cast<char const*>(&v), 4);
  }
}

std::vector<float> readFloatWav(std::string const& file, int* channels) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *channels = 0;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
  std::size_t at = 12;
  std::uint16_t bits = 0;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    char const* id = bytes.data() + at;
    std::size_t const body = at + 8;
    if (std::memcmp(id, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
      std::uint16_t ch = 0;
      std::memcpy(&ch, bytes.data() + body + 2, 2);
      std::memcpy(&bits, bytes.data() + body + 14, 2);
      *channels = ch;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (bits != 32 || *channels == 0) return {};
      // A recording cut short may say 0 or too much: take what the file holds.
      std::size_t const end = size == 0 || body + size > bytes.size() ? bytes.size() : body + size;
      std::vector<float> samples((end - body) / 4);
      if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + body, samples.size() * 4);
      return samples;
    }
    at = body + size + (size & 1);
  }
  return {};
}

ToneFeatures measureTone(std::vector<float> const& interleaved, int channels, int channel, int rate,
                         float floor) {
  ToneFeatures f;
  if (channels <= 0) return f;
  std::size_t const frames = interleaved.size() / std::size_t(channels);
  auto at = [&](std::size_t j) { return interleaved[j * std::size_t(channels) + channel]; };
  std::size_t first = frames;
  std::size_t last = 0;
  for (std::size_t j = 0; j < frames; ++j) {
    if (std::fabs(at(j)) > floor) {
      if (first == frames) first = j;
      last = j;
    }
  }
  if (first >= last) return f;
  f.frames = last - first + 1;
  double sum = 0;
  std::size_t crossings = 0;
  std::size_t firstCrossing = 0;
  std::size_t lastCrossing = 0;
  for (std::size_t j = first; j <= last; ++j) {
    double const v = at(j);
    sum += v * v;
    if (j > first) {
      f.largestStep = std::max(f.largestStep, double(std::fabs(at(j) - at(j - 1))));
      if (at(j - 1) < 0 && v >= 0) {
        if (crossings == 0) firstCrossing = j;
        lastCrossing = j;
        ++crossings;
      }
    }
  }
  f.rms = std::sqrt(sum / double(f.frames));
  if (crossings > 1) {
    f.frequency = double(crossings - 1) * rate / double(lastCrossing - firstCrossing);
  }
  return f;
}

double toneAmplitude(std::vector<float> const& interleaved, int channels, int channel, int rate,
                     double frequency, std::size_t frames) {
  if (channels <= 0) return 0;
  std::size_t const total = interleaved.size() / std::size_t(channels);
  frames = std::min(frames, total);
  if (frames == 0) return 0;
  double const w = 2 * M_PI * frequency / rate;
  double const coefficient = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  for (std::size_t j = total - frames; j < total; ++j) {
    double const s0 = interleaved[j * std::size_t(channels) + channel] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(frames);
}

std::vector<float> longestCleanStretch(std::vector<float> const& interleaved, int channels,
                                       double maxStep) {
  if (channels <= 0) return {};
  std::size_t const frames = interleaved.size() / std::size_t(channels);
  auto at = [&](std::size_t j, int c) { return interleaved[j * std::size_t(channels) + c]; };
  std::size_t bestBegin = 0;
  std::size_t bestEnd = 0;
  std::size_t begin = 0;
  int quiet = 0;
  for (std::size_t j = 0; j <= frames; ++j) {
    bool broken = j == frames;
    if (!broken) {
      bool allQuiet = true;
      for (int c = 0; c < channels; ++c) {
        if (std::fabs(at(j, c)) >= 1e-3f) allQuiet = false;
        if (j > begin && std::fabs(at(j, c) - at(j - 1, c)) >= maxStep) broken = true;
      }
      quiet = allQuiet ? quiet + 1 : 0;
      if (quiet > 3) broken = true;
    }
    if (broken) {
      std::size_t const end = quiet > 3 ? j - std::size_t(quiet) + 1 : j;
      if (end > begin && end - begin > bestEnd - bestBegin) {
        bestBegin = begin;
        bestEnd = end;
      }
      begin = j;
      if (quiet > 3) begin = j + 1;
    }
  }
  return std::vector<float>(interleaved.begin() + std::ptrdiff_t(bestBegin * channels),
                            interleaved.begin() + std::ptrdiff_t(bestEnd * channels));
}

}  // namespace tarnel::audio::test
