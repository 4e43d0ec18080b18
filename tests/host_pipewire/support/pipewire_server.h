#pragma once
// A private PipeWire for one test: `pipewire` and then `wireplumber` under `dbus-run-session`,
// in a temporary XDG_RUNTIME_DIR (state and configuration folders there too), so that tests
// running in parallel never see each other's devices or defaults. The test process's own
// environment points at it, so a hardware layer made afterwards connects to it. Null sinks and
// virtual sources are made with pw-cli; tones are played and recorded with pw-cat.
//
// Test thread only. Failing to start is a test failure (ASSERT in start), never a skip.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::audio::test {

// Waits for a condition with a generous deadline; true when it held in time.
bool waitFor(std::function<bool()> const& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

class PipeWireServer {
 public:
  PipeWireServer();
  ~PipeWireServer();  // stops the server and removes the folder
  PipeWireServer(PipeWireServer const&) = delete;
  PipeWireServer& operator=(PipeWireServer const&) = delete;

  // Starts the server and waits until the session manager has published its default-nodes
  // metadata. Use with ASSERT_NO_FATAL_FAILURE.
  void start();
  void stop();

  std::string const& dir() const { return dir_; }

  // Runs a shell command with the server's environment; returns its exit status and, when
  // asked, its standard output.
  int run(std::string const& command, std::string* output = nullptr) const;

  // A stereo null sink / a stereo virtual source (input ports fed by links) that stays after
  // pw-cli exits.
  void createSink(std::string const& name, std::string const& description);
  void createVirtualSource(std::string const& name, std::string const& description);
  void destroyNode(std::string const& name);
  // Makes a node the configured default sink or source.
  void setDefault(std::string const& key, std::string const& name);

  // A background pw-cat; stop() ends it (SIGINT, so that the file is finished).
  class Cat {
   public:
    Cat() = default;
    explicit Cat(pid_t pid, bool orphan = false) : pid_(pid), orphan_(orphan) {}
    Cat(Cat&& other) noexcept : pid_(other.pid_), orphan_(other.orphan_) { other.pid_ = -1; }
    Cat& operator=(Cat&& other) noexcept;
    ~Cat() { stop(); }
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

   private:
    pid_t pid_ = -1;
    bool orphan_ = false;  // not our child: it is waited for through /proc
  };
  // Records the monitor of a sink (stereo 32-bit float, 48 kHz) into a WAV file.
  Cat recordMonitor(std::string const& sink, std::string const& file) const;
  // Plays a WAV file into a node, with extra stream properties (a "{ ... }" text) if given.
  Cat play(std::string const& target, std::string const& file,
           std::string const& properties = {}) const;
  // The same from a process that is not in this program's process tree (as an unrelated
  // application would be: the capture port leaves this program's descendants out).
  Cat playOrphan(std::string const& target, std::string const& file,
                 std::string const& properties) const;

 private:
  pid_t spawn(std::vector<std::string> const& args, std::string const& log,
              bool orphan = false) const;

  std::string dir_;
  pid_t group_ = -1;
};

// Writes a stereo 32-bit float WAV of a sine.
void writeToneWav(std::string const& file, double frequency, double amplitude, double seconds,
                  int rate = 48000);
// The interleaved samples of a 32-bit float WAV (channels set); empty when it cannot be read.
std::vector<float> readFloatWav(std::string const& file, int* channels);

// The measured features of one channel of a recording, over the span from the first to the
// last sample louder than `floor`.
struct ToneFeatures {
  std::size_t frames = 0;  // length of the span
  double frequency = 0;    // from rising zero crossings
  double rms = 0;
  double largestStep = 0;  // largest change between neighbouring samples
};
ToneFeatures measureTone(std::vector<float> const& interleaved, int channels, int channel, int rate,
                         float floor = 1e-3f);

// The longest stretch of a recording that is a tone on every channel: it ends where a sample
// jumps by maxStep or more from its neighbour (a gap, a repeat, a missing cycle) or where the
// sound stays below 1e-3 for more than three samples. On a loaded machine the graph itself
// may miss a cycle now and then; a layer that loses or repeats audio never plays a long
// clean stretch.
// The amplitude of the sine at `frequency` in one channel of the last `frames` frames
// (Goertzel), so that a mix can be searched for each of its tones.
double toneAmplitude(std::vector<float> const& interleaved, int channels, int channel, int rate,
                     double frequency, std::size_t frames);

std::vector<float> longestCleanStretch(std::vector<float> const& interleaved, int channels,
                                       double maxStep);

}  // namespace tarnel::audio::test
