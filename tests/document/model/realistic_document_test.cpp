// One realistic document (fixtures/realistic.json): several mixes, buses, channels with sends
// and strips, views, talkbacks and every output kind. The expected problems and records are
// written out by hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "parse_support.h"

namespace tarnel::audio {
namespace {

using test::Problems;
using test::problemsOf;

// Next to this source file; when the compiler was given a relative path (ccache's base
// directory rewrites it), relative to the working directory, which CTest sets to this folder.
std::string readFixture(const char* name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  // The path from the compiler is used as it is only when absolute; a relative one is replaced as
  // a whole, not joined to the working directory.
  if (path.is_relative()) path = std::filesystem::path("fixtures") / name;
  // Binary mode keeps the bytes as stored, without newline translation on platforms that do it.
  std::ifstream in(path, std::ios::binary);
  // EXPECT and not ASSERT, since this function returns a value and an ASSERT needs a void one. An
  // unreadable file therefore gives empty text, which is not valid JSON and stops the test at the
  // check in SetUp.
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest makes a new object of this class for each test, so the fixture file is read and
// parsed anew each time and no test sees another's changes.
class RealisticDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = readFixture("realistic.json");
    // The JSON document ends with SetUp while result_ is used afterwards, so a parse result must
    // not refer to it.
    json::Document doc(text_);
    // A fatal failure here keeps the test body from running on a result that was never filled.
    ASSERT_TRUE(doc.ok()) << doc.error();
    result_ = parseDesired(doc.root());
  }
  // Kept beyond SetUp because ParsingIsRepeatable parses the same text a second time.
  std::string text_;
  ParseResult result_;
};

// The mix is written as default records with changes on top. A field not set here is still
// checked, as the comparison covers whole records: it must have its default value. A changed
// default in the model therefore shows up here even if the parser is untouched.
Mix expectedMain() {
  Mix m;
  m.id = "main";
  m.layout = Layout{Layout::stereo, 0};

  Channel host;
  host.key = "host";
  host.scene = "talk";
  host.sourceKind = SourceRefKind::ref;
  host.source = "mic1";
  host.layout = Layout{Layout::mono, 0};
  host.gainDb = 3;
  host.muted = false;
  host.delayMs = 12;
  host.pan = -0.5;
  host.strip.trimDb = 6;
  host.strip.invert = {true};
  host.strip.gate = GateSettings{-40, -80, 1, 50, 150};
  host.strip.highpassHz = 80;
  // The order of the bands counts, as vectors compare element by element. One of the three had an
  // unknown type in the document, which the problem list reports, and is expected as a peak band.
  host.strip.eq = {
      {EqBand::lowShelf, 120, -3, 0.707}, {EqBand::peak, 3000, 2, 1.4}, {EqBand::notch, 50, 0, 10}};
  host.strip.compressor = CompressorSettings{-24, 3, 6, 10, 120, 0, "music"};
  host.strip.deesser = DeesserSettings{6500, -35};
  host.strip.limiter = LimiterSettings{-2};
  host.strip.plugins = {{"verb", "/plugins/verb", true, "e30="}};

  Channel guest;
  guest.key = "guest";
  guest.source = "mic2";
  guest.muted = false;
  // The problem list reports a further send at index 2 that repeats a bus; only the first two are
  // expected.
  guest.sends = {{"mon1", true, -4, false}, {"fx", false, 0, true}};

  Channel music;
  music.key = "music";
  music.sourceKind = SourceRefKind::player;
  music.source = "clip";
  music.layout = Layout{Layout::source, 0};
  music.muted = false;
  music.panIsSurround = true;
  // With panIsSurround set, the position is expected in these four values, while pan itself stays
  // at its default.
  music.surround = {0.5, -0.25, 0.3, -120};
  music.routing = {{1, 0}, {0, 1}};

  Channel tv;
  tv.key = "tv";
  tv.sourceKind = SourceRefKind::profile;
  tv.source = "profile:tv";

  // A channel with an unknown source is reported as silent but stays in the mix and keeps the name
  // of that source.
  Channel lost;
  lost.key = "lost";
  lost.source = "nope";

  m.channels = {host, guest, music, tv, lost};
  m.scenes = {{"intro", 0, false, 500}, {"talk", -1, false, 0}};
  // The view "program" also named the unknown scene "nope"; it is left out while the view and its
  // other scene stay.
  m.views = {{"program", {"talk"}}, {"preview", {"intro"}}, {"scene:intro", {}}};
  m.program.faderDb = -3;
  // The negative entry is expected unchanged here, whereas outputs_test.cpp expects negative
  // entries in the routing of an output to become 0.
  m.program.routing = {{1, -1}};
  m.program.delayMs = 40;
  m.program.strip.limiter = LimiterSettings{-1.5};

  Bus mon1;
  mon1.id = "mon1";
  mon1.name = "Host monitor";
  // The unknown channel "ghost" is removed from this list; the bus itself remains.
  mon1.minus = {"host"};
  Bus fx;
  fx.id = "fx";
  fx.name = "fx";
  fx.layout = Layout{Layout::mono, 0};
  fx.mode = BusMode::mixMinus;
  fx.gainDb = -6;
  fx.strip.compressor = CompressorSettings{-18, 4, 6, 10, 120, 0, std::nullopt};
  // The bus with the reserved id "cue" is reported and missing from this list.
  m.buses = {mon1, fx};

  // Program was named as a target too; it is dropped with a problem, and the talkback lives on
  // with "mon1" alone.
  m.talkbacks = {{"tb1", "mic2", {}, 0, {"mon1"}, -20}};
  m.cueKeys = {"host"};
  m.cueAfl = true;
  return m;
}

// The second mix shows that a layout other than stereo is read for both a mix and its bus, and
// that a send is resolved among the buses of its own mix. The later mix that repeats the id "main"
// has no expected record because it is dropped.
Mix expectedBackup() {
  Mix m;
  m.id = "backup";
  m.layout = Layout{Layout::surround51, 0};
  Channel c1;
  c1.key = "c1";
  c1.source = "sys";
  c1.muted = false;
  c1.sends = {{"b51", true, 0, false}};
  m.channels = {c1};
  m.views = {{"program", {}}};
  Bus b51;
  b51.id = "b51";
  b51.name = "b51";
  b51.layout = Layout{Layout::surround51, 0};
  m.buses = {b51};
  return m;
}

TEST_F(RealisticDocument, Problems) {
  // A document with fourteen problems still counts as ok, so callers must not take ok to mean that
  // nothing was left out or replaced.
  EXPECT_TRUE(result_.ok);
  const std::string badEqType =
      "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak.";
  // The order is part of the check. Within "main" the reserved bus id comes before the channels,
  // but the minus list of "mon1" comes after them, so moving one of these checks in the parser
  // changes the list.
  EXPECT_EQ(problemsOf(result_),
            (Problems{
                {"sources[radio].kind", "Unknown source type; left out."},
                {"sources[mic1]", "Duplicate id; the first one is kept."},
                {"players[broken].file", "A player needs a path or a URL; left out."},
                {"profiles[tv]", "A profile bus id starts with profile:."},
                {"mixes[main].buses[cue]", "This bus id is reserved."},
                {"mixes[main].channels[host].strip.eq", badEqType},
                {"mixes[main].channels[guest].sends[2]",
                 "A second send to the same bus; the first one is kept."},
                {"mixes[main].channels[lost].source", "Unknown source; the channel is silent."},
                {"mixes[main].buses[mon1].minus", "Unknown channel ghost; left out."},
                {"mixes[main].views[program].open", "Unknown scene nope; left out."},
                {"mixes[main].talkbacks[tb1].targets", "Talkback never reaches Program; left out."},
                {"mixes[main].cue.keys", "Unknown channel zz; left out."},
                {"mixes[main]", "Duplicate id; the first one is kept."},
                {"deviceOutputs[bad].from",
                 "Aux buses exist only in the program view; the output is silent."},
            }));
}

TEST_F(RealisticDocument, TopLevelSourcesPlayersProfiles) {
  const DesiredState& s = result_.state;
  EXPECT_EQ(s.protocol, 1);
  EXPECT_EQ(s.rev, 42u);
  EXPECT_EQ(s.at, std::optional<double>(1000.5));
  EXPECT_EQ(s.engine, (EngineSettings{96000, 128, "dac-1", EngineSettings::safe}));
  // The source of unknown kind "radio" and the second "mic1" are gone; the others keep their
  // document order.
  EXPECT_EQ(s.sources, (std::vector<Source>{
                           {"mic1", true, DeviceSourceKind{"usb-mic-1", true}},
                           {"mic2", true, DeviceSourceKind{"usb-mic-2", false}},
                           {"sys", true, SystemSourceKind{}},
                           {"app", false, ApplicationSourceKind{"com.example.browser"}},
                           {"cam", true, EmbeddedSourceKind{"camera-1"}},
                           {"tone", true, GeneratorSourceKind{true, 1000, -30}},
                       }));
  // The player "broken" is missing because it had neither path nor URL. Here remote tells how to
  // read the file field: a path for "clip", a URL for "web".
  EXPECT_EQ(s.players, (std::vector<Player>{
                           {"clip",
                            false,
                            "/media/intro.wav",
                            Player::engine,
                            1000,
                            1000.0,
                            true,
                            1.5,
                            {{0, 1}, {2000, 0.5}},
                            true},
                           {"web",
                            true,
                            "https://media.example.com/bed.mp3",
                            Player::follow,
                            0,
                            std::nullopt,
                            false,
                            1,
                            {},
                            false},
                       }));
  // The channels are listed by key, "guest" before "host", in line with the sorting that
  // players_test.cpp checks. The bus "tv" is absent, since its id lacks the prefix.
  EXPECT_EQ(s.profiles,
            (std::vector<ProfileBus>{{"profile:tv",
                                      Layout{Layout::surround51, 0},
                                      -2,
                                      false,
                                      Strip{},
                                      "TV",
                                      std::nullopt,
                                      {{"guest", -3, 0, false}, {"host", 0, 0.25, true}}}}));
  EXPECT_EQ(s.ownProcesses,
            std::optional<OwnProcesses>(OwnProcesses{{100, 200}, {"com.example.studio"}}));
}

TEST_F(RealisticDocument, Mixes) {
  // Fatal on purpose: both entries are indexed below.
  ASSERT_EQ(result_.state.mixes.size(), 2u);
  const Mix main = expectedMain();
  const Mix& got = result_.state.mixes[0];
  // Member by member first, so that a difference names its place.
  ASSERT_EQ(got.channels.size(), main.channels.size());
  // The strip is compared on its own before the channel, which contains it, to narrow down a
  // difference in this deep record.
  for (std::size_t i = 0; i < main.channels.size(); ++i) {
    EXPECT_EQ(got.channels[i].strip, main.channels[i].strip) << main.channels[i].key;
    EXPECT_EQ(got.channels[i], main.channels[i]) << main.channels[i].key;
  }
  EXPECT_EQ(got.scenes, main.scenes);
  EXPECT_EQ(got.views, main.views);
  EXPECT_EQ(got.program, main.program);
  EXPECT_EQ(got.buses, main.buses);
  EXPECT_EQ(got.talkbacks, main.talkbacks);
  EXPECT_EQ(got.cueKeys, main.cueKeys);
  EXPECT_EQ(got.cueAfl, main.cueAfl);
  // Covers what the lines above do not compare, such as the id and the layout of the mix.
  EXPECT_EQ(got, main);
  EXPECT_EQ(result_.state.mixes[1], expectedBackup());
}

TEST_F(RealisticDocument, Outputs) {
  const DesiredState& s = result_.state;
  // The output "bad" keeps the reference that was reported, an aux bus in the preview view.
  // Without a usable layout member the device outputs hold an empty optional.
  EXPECT_EQ(s.deviceOutputs,
            (std::vector<DeviceOutput>{
                {"spk",
                 true,
                 "dac-1",
                 false,
                 {"main", "program", "program"},
                 {{1, 0}, {0, 1}},
                 5,
                 std::nullopt},
                {"phones",
                 true,
                 "headset",
                 false,
                 {"main", "program", "mon1"},
                 {},
                 0,
                 Layout{Layout::mono, 0}},
                {"bad", false, "", false, {"main", "preview", "mon1"}, {}, 0, std::nullopt},
            }));
  // "stream2" names a profile bus, so its mix and view stay empty. "stream3" takes the program bus
  // of a scene view, which is allowed where an aux bus would not be.
  EXPECT_EQ(s.streamOutputs,
            (std::vector<StreamOutput>{
                {"stream1", {"backup", "program", "program"}, Layout{Layout::surround51, 0}, 80, 0},
                {"stream2", {"", "", "profile:tv"}, Layout{}, 0, 0},
                {"stream3", {"main", "scene:intro", "program"}, Layout{}, 0, 20},
            }));
  // An aux bus is accepted here because the monitor names the program view.
  EXPECT_EQ(s.monitor, std::optional<Monitor>(Monitor{
                           {"main", "program", "fx"}, "phones", {}, -6, std::nullopt, false}));
  EXPECT_EQ(s.cue, std::optional<CueOutput>(CueOutput{"cue-dev", {}, -10}));
}

// The whole result is a plain value: a copy compares equal and shares nothing.
TEST_F(RealisticDocument, CopiesAreDeep) {
  ParseResult copy = result_;
  EXPECT_EQ(copy, result_);
  // Changes a vector three levels down, so storage shared anywhere along that path would empty the
  // original as well.
  copy.state.mixes[0].channels[0].strip.eq.clear();
  EXPECT_EQ(result_.state.mixes[0].channels[0].strip.eq.size(), 3u);
}

// Parsing the same text twice gives the same result: the parser keeps no state.
TEST_F(RealisticDocument, ParsingIsRepeatable) {
  // Builds a second JSON document from the same text, so the comparison covers reading the text as
  // well as parsing the state.
  json::Document doc(text_);
  EXPECT_EQ(parseDesired(doc.root()), result_);
}

}  // namespace
}  // namespace tarnel::audio
