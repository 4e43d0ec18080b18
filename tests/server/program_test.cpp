// The real tarnel-audio program: its command line, start-up order and rendezvous file, the
// linger stop, signals, a failed start and one controller session from attach to stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/build_info.h"
#include "audio/document/json.h"
#include "program_support.h"

namespace tarnel::audio {
namespace {

namespace fs = std::filesystem;
using test::LineClient;
using test::Program;

// Compared with the whole of standard error, so a change to the program's usage text has to be
// repeated here.
const char kUsage[] =
    "usage: tarnel-audio --rendezvous <file> [--linger-ms <ms>] | --list-devices | "
    "--list-applications | --fingerprint | --version";

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. Each test gets its own folder.
    char name[] = "/tmp/tarnel-program-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

struct Listening {
  int control = 0;
  int stream = 0;
  long pid = 0;
};

// Reads the listening line, the first line of a server run.
std::optional<Listening> listening(Program& program) {
  // Takes the line out of the error buffer, so a later errors() holds just what the program wrote
  // after it.
  const std::optional<std::string> line = program.errorLine();
  if (!line) return std::nullopt;
  Listening l;
  char version[32] = {};
  // The width 31 leaves room for the terminator in version[32]. The count of 4 means that all four
  // conversions matched; a different version is also a failure.
  if (std::sscanf(line->c_str(), "[tarnel-audio] %31s listening (control %d, stream %d), pid %ld",
                  version, &l.control, &l.stream, &l.pid) != 4 ||
      std::string(version) != kVersion) {
    ADD_FAILURE() << *line;
    return std::nullopt;
  }
  return l;
}

TEST(Program, InformationalAndListModes) {
  // The devices depend on the machine, so this run supplies the text that the cases below expect.
  Program devicesAlone({"--list-devices"});
  ASSERT_EQ(devicesAlone.finish(), 0);
  const std::string devices = devicesAlone.output();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front(), '[');
  EXPECT_EQ(devices.substr(devices.size() - 2), "]\n");
  // Drops the trailing newline before parsing.
  EXPECT_TRUE(json::Document(devices.substr(0, devices.size() - 1)).root().isArray());

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string fingerprint = std::string(kFingerprint) + "\n";
  // The modes have a fixed rank that does not depend on argument order: fingerprint beats version,
  // version beats the device list, and that beats the application list. A mode word right after
  // --rendezvous or --linger-ms still counts as a mode, not as that option's value.
  const Case cases[] = {
      {{"--version"}, "0.1.0\n"},
      {{"--fingerprint"}, fingerprint},
      {{"--version", "--fingerprint"}, fingerprint},
      {{"--fingerprint", "--version"}, fingerprint},
      {{"--rendezvous", "--version"}, "0.1.0\n"},
      {{"--linger-ms", "--fingerprint", "x"}, fingerprint},
      {{"--list-devices", "--version"}, "0.1.0\n"},
      {{"--list-devices", "--list-applications"}, devices},
      {{"--list-applications", "--list-devices"}, devices},
      {{"--rendezvous", "/nonexistent/r.json", "--list-devices"}, devices},
  };
  for (const Case& c : cases) {
    Program p(c.args);
    // Has to come before output() and errors(): finish is what reads both pipes to their ends.
    EXPECT_EQ(p.finish(), 0) << c.args[0];
    EXPECT_EQ(p.output(), c.out) << c.args[0];
    // The device layer may say once that it has no devices; the informational modes say nothing.
    if (c.out == "0.1.0\n" || c.out == fingerprint) {
      EXPECT_EQ(p.errors(), "") << c.args[0];
    }
  }
  EXPECT_EQ(std::string(kFingerprint).size(), 16u);
  EXPECT_EQ(std::string(kFingerprint).find_first_not_of("0123456789abcdef"), std::string::npos);

  Program apps({"--list-applications"});
  ASSERT_EQ(apps.finish(), 0);
  const std::string text = apps.output();
  // The shortest valid text is an empty array and its newline, three characters.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(json::Document(text.substr(0, text.size() - 1)).root().isArray()) << text;
}

TEST(Program, UsageWithoutARendezvousPath) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // An option without a value, an empty environment value, a linger time alone and an unknown
  // option all leave the program without a path, which ends in exit code 2.
  const Case cases[] = {
      {{}, {}},
      {{"--rendezvous"}, {}},
      {{"--rendezvous"}, {"TARNEL_AUDIO_RENDEZVOUS="}},
      {{"--linger-ms", "5000"}, {"TARNEL_AUDIO_LINGER_MS=5000"}},
      {{"--unknown", "--rendezvous"}, {}},
  };
  for (const Case& c : cases) {
    Program p(c.args, c.env);
    EXPECT_EQ(p.finish(), 2);
    EXPECT_EQ(p.output(), "");
    EXPECT_EQ(p.errors(), std::string(kUsage) + "\n");
  }
}

TEST_F(TempDir, RendezvousFileIsWrittenBeforeTheListeningLine) {
  // The folder "run" does not exist yet, so the program has to create it.
  const fs::path path = dir / "run" / "engine.json";
  // A linger of 60 s keeps the program from stopping by itself while the file and the session are
  // checked.
  Program p({"--rendezvous", path.string(), "--linger-ms", "60000"});
  const std::optional<Listening> l = listening(p);
  ASSERT_TRUE(l);
  const pid_t pid = p.pid();
  EXPECT_EQ(l->pid, pid);
  ASSERT_TRUE(fs::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be exactly read and
  // write for the owner. The file holds the ticket used to attach.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = readAll(path);
  json::Document doc(text);
  ASSERT_TRUE(doc.ok()) << text;
  json::Value root = doc.root();
  const std::string ticket = root["ticket"].string("");
  EXPECT_EQ(ticket.size(), 64u);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Exactly these members in this order, compact, with no line end.
  EXPECT_EQ(text, "{\"pid\":" + std::to_string(pid) +
                      ",\"controlPort\":" + std::to_string(l->control) +
                      ",\"streamPort\":" + std::to_string(l->stream) + ",\"ticket\":\"" + ticket +
                      "\",\"fingerprint\":\"" + kFingerprint + "\",\"protocol\":1,\"startedAt\":" +
                      json::formatNumber(root["startedAt"].number(-1)) + ",\"version\":\"0.1.0\"}");
  // Tells milliseconds from seconds: 1e12 ms after the Unix epoch falls in 2001, while a present
  // time in seconds is only about 1.7e9.
  EXPECT_GT(root["startedAt"].number(-1), 1e12);
  EXPECT_NE(l->control, l->stream);

  // One controller session: attach, status, stop.
  LineClient client(l->control);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("{\"op\":\"attach\",\"id\":1,\"ticket\":\"" + ticket + "\",\"protocol\":1}\n"));
  const std::optional<std::string> reply = client.line();
  ASSERT_TRUE(reply);
  // rfind from position 0 can match only at the start, so this is a prefix test; it stops at the
  // opening bracket of features and leaves the rest of the reply open.
  EXPECT_EQ(
      reply->rfind("{\"re\":1,\"ok\":true,\"engine\":{\"version\":\"0.1.0\",\"fingerprint\":\"" +
                       std::string(kFingerprint) +
                       "\",\"protocol\":1,\"platform\":\"linux\",\"sampleRate\":48000,"
                       "\"blockFrames\":256,\"features\":[",
                   0),
      0u)
      << *reply;
  // Two requests in one write: the server has to split them at the newline and answer the status
  // before the stop closes the connection.
  ASSERT_TRUE(client.send("{\"op\":\"status\",\"id\":2}\n{\"op\":\"stop\",\"id\":3}\n"));
  bool status = false;
  bool stopped = false;
  // Runs until the server closes the connection or the guard time passes without bytes. Other
  // lines in between are skipped.
  while (const std::optional<std::string> line = client.line()) {
    if (line->rfind("{\"re\":2,\"ok\":true,\"status\":{\"rev\":0,", 0) == 0) status = true;
    if (*line == "{\"re\":3,\"ok\":true}") stopped = true;
  }
  EXPECT_TRUE(status);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(p.finish(), 0);
  // The listening line is missing here because listening() has already taken it.
  EXPECT_EQ(p.errors(), "[tarnel-audio] asked to stop\n[tarnel-audio] stopped\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDir, StopsWhenNobodyAttachesForTheLingerTime) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    fs::path file;
  };
  const fs::path cli = dir / "cli.json";
  const fs::path env = dir / "env.json";
  // Linger values of 250, nan and 1 all end with the same message as 1000, "1 s". The third case
  // takes its path from the environment; in the last, the command line has to win for both
  // settings, since 90000 ms would outlast the 30 s guard.
  const Case cases[] = {
      {{"--rendezvous", cli.string(), "--linger-ms", "250"}, {}, cli},
      {{"--rendezvous", cli.string()}, {"TARNEL_AUDIO_LINGER_MS=nan"}, cli},
      {{"--linger-ms", "1000"}, {"TARNEL_AUDIO_RENDEZVOUS=" + env.string()}, env},
      {{"--rendezvous", cli.string(), "--linger-ms", "1"},
       {"TARNEL_AUDIO_RENDEZVOUS=" + env.string(), "TARNEL_AUDIO_LINGER_MS=90000"},
       cli},
  };
  for (const Case& c : cases) {
    Program p(c.args, c.env);
    ASSERT_TRUE(listening(p));
    EXPECT_TRUE(fs::exists(c.file)) << c.file;
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.errors(),
              "[tarnel-audio] nobody attached in 1 s; stopping\n[tarnel-audio] stopped\n");
    // Checks both paths after each run: the file in use has to be removed, and the other must not
    // have been left behind. Cases share cli.json, so a leftover would also blur the next one.
    EXPECT_FALSE(fs::exists(cli));
    EXPECT_FALSE(fs::exists(env));
  }
}

TEST_F(TempDir, TerminationSignalsStopInOrder) {
  for (const int sig : {SIGTERM, SIGINT}) {
    const fs::path path = dir / "engine.json";
    Program p({"--rendezvous", path.string()});
    // Waiting for this line means the signal meets a server that is already listening, with its
    // file written.
    ASSERT_TRUE(listening(p));
    p.signal(sig);
    EXPECT_EQ(p.finish(), 0);
    // Neither the linger message nor "asked to stop" appears, which sets a stop by signal apart
    // from the other two.
    EXPECT_EQ(p.errors(), "[tarnel-audio] stopped\n");
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(TempDir, UnwritableRendezvousPathExitsOne) {
  // The temporary stream closes at the end of this statement, so the file exists before the
  // program starts. A plain file in the place of a folder makes the write fail even for root,
  // which permission bits would not.
  std::ofstream(dir / "plain") << "a file where a folder should be";
  const fs::path path = dir / "plain" / "engine.json";
  Program p({"--rendezvous", path.string()});
  // Has to be read before finish, which resets the stored pid to -1; the expected message contains
  // it, as in engine.json.<pid>.tmp.
  const pid_t pid = p.pid();
  EXPECT_EQ(p.finish(), 1);
  // This is the whole of standard error, so no listening line may come before the failure.
  EXPECT_EQ(p.errors(),
            "[tarnel-audio] Cannot write " + path.string() + "." + std::to_string(pid) + ".tmp\n");
  EXPECT_EQ(p.output(), "");
}

}  // namespace
}  // namespace tarnel::audio
