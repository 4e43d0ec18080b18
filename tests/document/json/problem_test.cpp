#include "audio/document/problem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::audio {
namespace {

using json::Document;
using json::Value;

// Parses `text` and keeps the document alive for the Values handed out.
struct Parsed {
  explicit Parsed(const std::string& text) : doc(text) { EXPECT_TRUE(doc.ok()) << doc.error(); }
  Value root() const { return doc.root(); }
  Document doc;
};

struct ProblemsFixture : ::testing::Test {
  std::vector<Problem> problems;
  Ctx ctx{&problems};
};

TEST(ProblemCodes, WireNames) {
  const char* names[] = {
      "no_device",          "no_access",           "busy",         "no_signal",
      "unsupported_format", "unsupported_audio",   "missing_file", "output_conflict",
      "asio_unavailable",   "feature_unavailable", "invalid",      "overload",
      "plugin_failed"};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(wireName(static_cast<ProblemCode>(i)), names[i]);
  EXPECT_EQ(wireName(static_cast<ProblemCode>(99)), "invalid");
  EXPECT_EQ(wireName(static_cast<ProblemCode>(-1)), "invalid");
}

TEST(WriteProblems, WritesAnArrayValue) {
  json::Writer w;
  w.beginObject();
  w.key("problems");
  writeProblems(w, {});
  w.key("more");
  writeProblems(w, {{"engine.profile", ProblemCode::invalid,
                     "Unknown value; one of low-latency, balanced, safe. Using balanced."},
                    {"a\"b", static_cast<ProblemCode>(99), "line\nbreak"},
                    {"", ProblemCode::output_conflict, ""}});
  w.key("after");
  w.value(1.0);
  w.endObject();
  EXPECT_EQ(w.out, R"({"problems":[],"more":[{"path":"engine.profile","code":"invalid","message":)"
                   R"("Unknown value; one of low-latency, balanced, safe. Using balanced."},)"
                   R"({"path":"a\"b","code":"invalid","message":"line\nbreak"},)"
                   R"({"path":"","code":"output_conflict","message":""}],"after":1})");
}

TEST(Paths, ItemAndAt) {
  EXPECT_EQ(item("sources", "mic"), "sources[mic]");
  EXPECT_EQ(item("sources", "3"), "sources[3]");
  EXPECT_EQ(at("", "engine"), "engine");
  EXPECT_EQ(at("mixes[m1]", "layout"), "mixes[m1].layout");
  EXPECT_EQ(at(item("mixes", "m1"), "channels"), "mixes[m1].channels");
}

TEST(ValidId, CountsBytes) {
  Parsed p(R"(["", ")" + std::string(256, 'x') + R"(", ")" + std::string(257, 'x') +
           R"(", 5, "\u00e9", null, ["a"]])");
  Value r = p.root();
  EXPECT_FALSE(validId(r.element(0)));
  EXPECT_TRUE(validId(r.element(1)));
  EXPECT_FALSE(validId(r.element(2)));
  EXPECT_FALSE(validId(r.element(3)));
  EXPECT_TRUE(validId(r.element(4)));
  EXPECT_FALSE(validId(r.element(5)));
  EXPECT_FALSE(validId(r.element(6)));
  EXPECT_FALSE(validId(r.element(7)));        // absent
  Parsed sep(R"(["a\u001fb", "a\u001eb"])");  // 0x1F joins state keys: never in an id
  EXPECT_FALSE(validId(sep.root().element(0)));
  EXPECT_TRUE(validId(sep.root().element(1)));
  // 128 two-byte characters are 256 bytes; 129 are too many.
  std::string e128, e129;
  for (int i = 0; i < 128; ++i) e128 += "\xC3\xA9";
  e129 = e128 + "\xC3\xA9";
  Parsed q("[\"" + e128 + "\",\"" + e129 + "\"]");
  EXPECT_TRUE(validId(q.root().element(0)));
  EXPECT_FALSE(validId(q.root().element(1)));
}

TEST_F(ProblemsFixture, OneOfChoosesOrReports) {
  Parsed p(R"({"ok":"notch","num":3,"case":"Peak","obj":{},"t":true})");
  Value r = p.root();
  const std::initializer_list<std::string_view> names = {"peak", "lowshelf", "highshelf", "notch"};
  EXPECT_EQ(oneOf(r["absent"], names, "peak", "x", ctx), "peak");
  EXPECT_EQ(oneOf(r["ok"], names, "peak", "x", ctx), "notch");
  EXPECT_TRUE(problems.empty());
  for (const char* key : {"num", "case", "obj", "t"}) {
    EXPECT_EQ(oneOf(r[key], names, "peak", key, ctx), "peak");
  }
  ASSERT_EQ(problems.size(), 4u);
  for (const Problem& pr : problems) {
    EXPECT_EQ(pr.code, ProblemCode::invalid);
    EXPECT_EQ(pr.message, "Unknown value; one of peak, lowshelf, highshelf, notch. Using peak.");
  }
  EXPECT_EQ(problems[1].path, "case");
}

TEST(ParseMatrix, ShapesAndClamps) {
  struct Case {
    std::string text;
    double minimum;
    std::vector<std::vector<double>> rows;
  };
  const Case cases[] = {
      {"[[1,2],[3]]", 0, {{1, 2}, {3}}},
      {R"([[-1, "x", 9]])", 0, {{0, 0, 8}}},
      {R"([[-1, "x", 9]])", -8, {{-1, 0, 8}}},
      {"[[-9, 0.5]]", -8, {{-8, 0.5}}},
      {"[1, [2]]", 0, {{}, {2}}},
      {"[[], {}, [null, true]]", 0, {{}, {}, {0, 0}}},
      {"[]", 0, {}},
      {"{}", 0, {}},
      {"3", 0, {}},
  };
  for (const Case& c : cases) {
    Parsed p(c.text);
    EXPECT_EQ(parseMatrix(p.root(), c.minimum), c.rows) << c.text;
  }
  EXPECT_TRUE(parseMatrix(Value(), 0).empty());

  std::string big = "[";
  for (int r = 0; r < 70; ++r) {
    big += r ? ",[" : "[";
    for (int c = 0; c < 70; ++c) big += (c ? ",1" : "1");
    big += "]";
  }
  big += "]";
  Parsed p(big);
  auto rows = parseMatrix(p.root(), 0);
  ASSERT_EQ(rows.size(), 64u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 64u);
}

TEST_F(ProblemsFixture, ParseLayoutReadsTheNamesAndDiscreteCounts) {
  struct Case {
    std::string text;
    bool allowSource;
    Layout expected;
    bool reported;
  };
  const Layout fallback{Layout::stereo, 0};
  const Case cases[] = {
      {R"("mono")", false, {Layout::mono, 0}, false},
      {R"("stereo")", false, {Layout::stereo, 0}, false},
      {R"("5.1")", false, {Layout::surround51, 0}, false},
      {R"("7.1")", false, {Layout::surround71, 0}, false},
      {R"("source")", true, {Layout::source, 0}, false},
      {R"({"discrete": 8})", false, {Layout::discrete, 8}, false},
      {R"({"discrete": 1})", false, {Layout::discrete, 1}, false},
      {R"({"discrete": 64})", false, {Layout::discrete, 64}, false},
      {R"({"discrete": 8, "discrete": 2})", false, {Layout::discrete, 8}, false},
      {R"("source")", false, fallback, true},
      {R"("Stereo")", false, fallback, true},
      {R"({"discrete": 0})", false, fallback, true},
      {R"({"discrete": 65})", false, fallback, true},
      {R"({"discrete": 2.5})", false, fallback, true},
      {R"({"discrete": "2"})", false, fallback, true},
      {R"({})", false, fallback, true},
      {R"(2)", false, fallback, true},
      {R"(null)", false, fallback, true},
  };
  for (const Case& c : cases) {
    problems.clear();
    Parsed p(c.text);
    EXPECT_EQ(parseLayout(p.root(), "m.layout", ctx, fallback, c.allowSource), c.expected)
        << c.text;
    ASSERT_EQ(problems.size(), c.reported ? 1u : 0u) << c.text;
    if (c.reported) {
      EXPECT_EQ(problems[0], (Problem{"m.layout", ProblemCode::invalid,
                                      "Unknown channel layout; using stereo."}));
    }
  }
  problems.clear();
  EXPECT_EQ(parseLayout(Value(), "p", ctx, fallback, false), fallback);
  EXPECT_TRUE(problems.empty());
}

TEST_F(ProblemsFixture, ParseLayoutDescribesTheFallback) {
  struct Case {
    Layout fallback;
    const char* message;
  };
  const Case cases[] = {
      {{Layout::mono, 0}, "Unknown channel layout; using mono."},
      {{Layout::stereo, 0}, "Unknown channel layout; using stereo."},
      {{Layout::surround51, 0}, "Unknown channel layout; using 5.1."},
      {{Layout::surround71, 0}, "Unknown channel layout; using 7.1."},
      {{Layout::discrete, 8}, "Unknown channel layout; using 8 discrete channels."},
      {{Layout::source, 0}, "Unknown channel layout; using the source's layout."},
      {{42, 0}, "Unknown channel layout; using stereo."},
  };
  Parsed p(R"("bad")");
  for (const Case& c : cases) {
    problems.clear();
    EXPECT_EQ(parseLayout(p.root(), "x", ctx, c.fallback, true), c.fallback);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, c.message);
  }
}

TEST_F(ProblemsFixture, IdListKeepsFirstAppearanceAndReportsNonIds) {
  Parsed p(R"(["a", "", "a", 3, "b", "a"])");
  EXPECT_EQ(idList(p.root(), "mixes[m1].buses[b1].minus", ctx),
            (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0],
            (Problem{"mixes[m1].buses[b1].minus[1]", ProblemCode::invalid, "Not an id."}));
  EXPECT_EQ(problems[1].path, "mixes[m1].buses[b1].minus[3]");

  problems.clear();
  for (const char* text : {"[]", "{}", "\"a\""}) {
    Parsed q(text);
    EXPECT_TRUE(idList(q.root(), "x", ctx).empty());
  }
  EXPECT_TRUE(idList(Value(), "x", ctx).empty());
  EXPECT_TRUE(problems.empty());
}

TEST_F(ProblemsFixture, CtxAppendsInOrder) {
  ctx.add("b", "second", ProblemCode::invalid);
  ctx.add("a", "first", ProblemCode::missing_file);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], (Problem{"b", ProblemCode::invalid, "second"}));
  EXPECT_EQ(problems[1], (Problem{"a", ProblemCode::missing_file, "first"}));
}

}  // namespace
}  // namespace tarnel::audio
