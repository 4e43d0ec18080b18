#include "audio/document/json.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarnel::audio::json {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// formatNumber

struct NumberCase {
  double x;
  const char* text;
};

TEST(FormatNumber, MatchesTheTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
      {-0.0, "0"},
      {0.0, "0"},
      {100, "100"},
      {-42, "-42"},
      {-1234.5, "-1234.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e16, "10000000000000000"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992"},  // 2^53: no longer the integer path
      {9007199254740994.0, "9007199254740994"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {-0.5, "-0.5"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {123.456, "123.456"},
      {12345678.9, "12345678.9"},
      {std::ldexp(1.0, -24), "5.9604644775390625e-8"},  // 17 digits: the 16-digit rounding misses
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-6.0, "-6"},
      {-119.5, "-119.5"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(formatNumber(c.x), c.text) << "for " << c.text;
  }
}

TEST(FormatNumber, RoundTripsRandomFiniteDoubles) {
  std::mt19937_64 rng(20240611);
  int checked = 0;
  while (checked < 200000) {
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    std::string text = formatNumber(x);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    ++checked;
  }
  // Meter-like and decimal values, where the digit search matters most.
  std::uniform_real_distribution<double> db(-140.0, 20.0);
  for (int i = 0; i < 100000; ++i) {
    double x = db(rng);
    ASSERT_EQ(std::strtod(formatNumber(x).c_str(), nullptr), x);
    double rounded = std::round(x * 10) / 10;
    ASSERT_EQ(std::strtod(formatNumber(rounded).c_str(), nullptr), rounded);
  }
}

// The significant digits of a number text, without sign, point, exponent and the zeros that
// only place the point.
std::string significantDigits(const std::string& text) {
  std::string d;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') d += c;
  }
  d.erase(0, d.find_first_not_of('0'));
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// The digit search done literally: printf precisions 0, 1, ... 16 until strtod reads x back.
std::string referenceDigits(double x) {
  char buf[64];
  for (int p = 0; p <= 16; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, x);
    if (p == 16 || std::strtod(buf, nullptr) == x) break;
  }
  return significantDigits(buf);
}

TEST(FormatNumber, ChoosesTheDigitsOfTheLiteralPrintfSearch) {
  std::mt19937_64 rng(11);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) values.push_back(std::bit_cast<double>(rng()));
  // Around powers of ten, where rounding changes the decade.
  for (int e = -320; e <= 308; ++e) {
    double p = std::pow(10.0, e);
    for (double v = p, k = 0; k < 4; ++k) {
      values.push_back(v);
      v = std::nextafter(v, 0.0);
    }
    for (double v = p, k = 0; k < 4; ++k) {
      values.push_back(v);
      v = std::nextafter(v, INFINITY);
    }
  }
  // Every power of two, where the gap below is half the gap above and the shortest digits can
  // differ from the search's (2^-24), with its neighbours.
  for (int e = -1074; e <= 1023; ++e) {
    double p = std::ldexp(1.0, e);
    values.push_back(p);
    values.push_back(-p);
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, INFINITY));
  }
  // Float peaks as dB, the values status snapshots and meters write most.
  std::uniform_real_distribution<float> db(-140.0f, 20.0f);
  for (int i = 0; i < 50000; ++i) {
    values.push_back(db(rng));
    values.push_back(std::pow(10.0f, db(rng) / 20.0f));
  }
  for (double x : values) {
    if (!std::isfinite(x) || x == 0 || (std::fabs(x) < 9007199254740992.0 && x == std::floor(x))) {
      continue;
    }
    ASSERT_EQ(significantDigits(formatNumber(x)), referenceDigits(x)) << formatNumber(x);
  }
}

TEST(FormatNumber, OutputIsValidJson) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    std::string text = formatNumber(x);
    Document d(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error();
    ASSERT_EQ(d.root().number(0), x) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// appendEscaped

std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

TEST(AppendEscaped, EscapesTheTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\x01\xC3\xA9"s, "\"a\\u0001\xC3\xA9\""s},
      {"\t", R"("\t")"},
      {"\x7F", "\"\x7F\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1F", R"("\u001f")"},
      {"\x0B", R"("\u000b")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"/", R"("/")"},
      {"", R"("")"},
      // Valid multi-byte sequences: 2, 3 and 4 bytes, the highest code point.
      {"\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF",
       "\"\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(AppendEscaped, ReplacesEachByteOfAnInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xFF", fffd},                                   // never a lead byte
      {"a\xC3", "a" + fffd},                            // truncated at the end
      {"\xE2\x82z", fffd + fffd + "z"},                 // truncated before ASCII
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong, 3 bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\xC3\xA9", fffd + "\xC3\xA9"},              // stray continuation, then valid
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), "\"" + c.out + "\"");
}

TEST(AppendEscaped, AnyBytesGiveTextThatReadsBackAsValidJson) {
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    std::string text = escaped(s);
    Document d(text);
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_TRUE(d.root().isString());
    if (escaped(d.root().stringView()) != text) FAIL() << "not stable for input " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(Writer, WritesCompactTextWithCommas) {
  Writer w;
  w.beginObject();
  w.key("a");
  w.value(1.0);
  w.key("b");
  w.beginArray();
  w.value(true);
  w.null();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.out, R"({"a":1,"b":[true,null]})");
}

TEST(Writer, NestsAndMixesValueKinds) {
  Writer w;
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.value("x\"y");
  w.value(false);
  w.value(0.25);
  w.value(std::int64_t{-9007199254740993});  // exact, unlike a double
  w.value(std::uint64_t{18446744073709551615u});
  w.value(std::nan(""));
  w.endArray();
  EXPECT_EQ(w.out, R"([{},[],"x\"y",false,0.25,-9007199254740993,18446744073709551615,null])");
  EXPECT_EQ(w.take(), R"([{},[],"x\"y",false,0.25,-9007199254740993,18446744073709551615,null])");
  EXPECT_TRUE(w.out.empty());
  w.value(2);
  EXPECT_EQ(w.out, "2");  // a taken writer starts over without a comma
}

// ---------------------------------------------------------------------------------------------
// Document and Value

TEST(Document, AcceptsStandardJson) {
  for (const char* t : {"1", " {} ", "\t\r\n[ ]\n", "\"a\"", "null", "true", "-0", "1e308",
                        R"("\ud83d\ude00")", R"("\\udc00")", R"({"\\\"":"\\"})"}) {
    Document d(t);
    EXPECT_TRUE(d.ok()) << t << ": " << d.error();
    EXPECT_TRUE(d.error().empty());
    EXPECT_FALSE(d.root().isAbsent());
  }
  Document one("1");
  EXPECT_TRUE(one.root().isNumber());
  EXPECT_EQ(one.root().number(0), 1.0);
}

// Every failure ends in " at " and a decimal offset.
void expectFails(std::string_view text, std::size_t offset) {
  Document d(text);
  EXPECT_FALSE(d.ok()) << "accepted: " << std::string(text);
  EXPECT_TRUE(d.root().isAbsent());
  std::string suffix = " at " + std::to_string(offset);
  ASSERT_GT(d.error().size(), suffix.size()) << d.error();
  EXPECT_EQ(d.error().substr(d.error().size() - suffix.size()), suffix)
      << "for " << std::string(text) << ": " << d.error();
}

TEST(Document, RejectsEverythingOutsideStrictJson) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"", 0},
      {"{", 1},
      {"[1,]", 3},         // trailing comma in an array
      {R"({"a":1,})", 7},  // and in an object
      {"1 2", 2},          // trailing text
      {"{} x", 3},
      {"[1] // c", 4},  // comments
      {"/* c */ 1", 0},
      {"NaN", 0},
      {"[Infinity]", 1},
      {"-Infinity", 1},
      {"01", 1},  // leading zero
      {"[-01]", 3},
      {"\"a\x01\"", 2},  // raw control byte in a string
      {"\"\t\"", 1},
      {"\"\xFF\"", 1},  // invalid UTF-8
      {"\"\xC3\"", 1},
      {"\"\xC0\xAF\"", 1},    // overlong
      {"\xEF\xBB\xBF{}", 0},  // a byte-order mark is not skipped
      {"{'a':1}", 1},
      {"[1 2]", 3},
      {"\"abc", 4},
      {".5", 0},
      {"1.", 2},
      // A low-surrogate escape without a high one would decode to invalid UTF-8.
      {R"("\udc00")", 1},
      {R"({"k\udfff":1})", 3},
      {R"(["x\"\\\udc01"])", 7},
      {R"(["\ud83d\ude00\n\udc00"])", 16},
  };
  for (const Case& c : cases) expectFails(c.text, c.offset);
}

TEST(Document, RejectsAZeroByteAnywhere) {
  expectFails("1\0"s, 1);  // a raw 0x00 after a complete value
  expectFails("{}\0{}"s, 2);
  expectFails("[1,\0]"s, 3);
  expectFails("\"a\0b\""s, 2);
  expectFails("\0"s, 0);
  // An earlier error is reported where it is.
  expectFails("[1,]\0"s, 3);
}

TEST(Document, SurvivesDeepNesting) {
  const std::size_t depth = 100000;
  std::string open(depth, '[');
  std::string closed = open + std::string(depth, ']');
  {
    Document d(closed);
    ASSERT_TRUE(d.ok()) << d.error();
    Value v = d.root();
    std::size_t levels = 0;
    while (v.isArray() && v.size() == 1) {
      v = v.element(0);
      ++levels;
    }
    EXPECT_EQ(levels, depth - 1);
  }
  Document unclosed(open);
  EXPECT_FALSE(unclosed.ok());
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  Document nestedObjects(objects);
  EXPECT_TRUE(nestedObjects.ok()) << nestedObjects.error();
}

TEST(Document, DoesNotNeedATerminatingZero) {
  std::string text = "[1,2]garbage";
  Document d(std::string_view(text).substr(0, 5));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d.root().size(), 2u);
}

TEST(Value, MemberLookup) {
  Document d(R"({"a":1,"b":{"c":"x"},"a":2,"":3,"a\u0000b":4})");
  ASSERT_TRUE(d.ok());
  Value r = d.root();
  EXPECT_EQ(r["a"].number(0), 1);  // first of the duplicates
  EXPECT_EQ(r["b"]["c"].string(""), "x");
  EXPECT_EQ(r[""].number(0), 3);
  EXPECT_EQ(r["a\0b"s].number(0), 4);
  EXPECT_TRUE(r["A"].isAbsent());
  EXPECT_TRUE(r["a"]["x"].isAbsent());
  EXPECT_TRUE(r["missing"]["deeper"].isAbsent());
  EXPECT_EQ(r.size(), 5u);

  Document others(R"([[{"a":1}],"a",{}])");
  Value o = others.root();
  EXPECT_TRUE(o["a"].isAbsent());             // array
  EXPECT_TRUE(o.element(1)["a"].isAbsent());  // string
  EXPECT_TRUE(o.element(2)["a"].isAbsent());  // empty object
  EXPECT_TRUE(o.element(3).isAbsent());       // past the end
  EXPECT_TRUE(o.element(0).element(0)["a"].isNumber());
  EXPECT_TRUE(Value()["a"].isAbsent());
}

// Numbers read as the correctly rounded double of their text, also where the JSON library's own
// conversion fails: fractions with hundreds of leading zeros once read out of bounds and gave
// garbage such as -2.2e307.
TEST(Document, NumbersReadAsTheCorrectlyRoundedDouble) {
  const std::string zeros320 = "0." + std::string(320, '0') + "152";
  const std::string zeros330 = "0." + std::string(330, '0') + "152";
  const std::string zeros510 = "0." + std::string(510, '0') + "152";
  const std::string longMantissa = "0.1" + std::string(800, '0') + "1";
  const std::string texts[] = {
      zeros320, zeros330, zeros510, "-" + zeros510, longMantissa, "1e-400", "4.9e-324",
      "2.2250738585072011e-308", "1.7976931348623157e308", "0.1", "123456789012345678901234567890",
      "-0.0", "9007199254740993",
      // Finite, though the JSON library refuses them as too big.
      "0e400", "-0e309", "0.000E+99999", "1" + std::string(330, '0') + "e-300",
      "-" + std::string(317, '7') + ".5e-400", "17976931348623157" + std::string(292, '0')};
  for (const std::string& t : texts) {
    Document d(t);
    ASSERT_TRUE(d.ok()) << t << ": " << d.error();
    const double want = std::strtod(t.c_str(), nullptr);
    const double got = d.root().number(12345.0);
    EXPECT_EQ(got, want) << t;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << t;
  }
  // Numbers too large for a double are refused where they start.
  expectFails("1e309", 0);
  expectFails("[1, 2e400]", 4);
  Document big("[1e309]");
  EXPECT_EQ(big.error(), "Number too big to be stored in double. at 1");
  expectFails("1" + std::string(330, '0') + "e-20", 0);
  expectFails("[0e400, \"0e400\", 1e309]", 17);  // the offset is that of the original text
  expectFails("[0e400 -1]", 7);
  expectFails("[0e400 }", 7);

  // Other numbers and the strings of such a document read as written.
  Document mixed(R"({"0e400":"0e400","a":[0e400,18446744073709551615,-3,2.5,1e-400]})");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  const Value a = mixed.root()["a"];
  EXPECT_EQ(mixed.root()["0e400"].string(""), "0e400");
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a.element(0).number(1), 0.0);
  EXPECT_TRUE(a.element(1).raw()->IsUint64());
  EXPECT_EQ(a.element(1).raw()->GetUint64(), 18446744073709551615u);
  EXPECT_TRUE(a.element(2).raw()->IsInt());
  EXPECT_EQ(a.element(3).number(0), 2.5);
  EXPECT_EQ(a.element(4).number(1), 0.0);
}

TEST(Value, NumberAndStringConversions) {
  Document d(R"({"s":"12","big":18446744073709551615,"neg":-3,"f":2.5,"z":"a\u0000b","t":true,)"
             R"("n":null,"huge":-9223372036854775809})");
  ASSERT_TRUE(d.ok()) << d.error();
  Value r = d.root();
  EXPECT_EQ(r["s"].number(-1), -1);
  EXPECT_EQ(r["big"].number(0), 1.8446744073709552e19);
  EXPECT_EQ(r["neg"].number(0), -3.0);
  EXPECT_EQ(r["huge"].number(0), -9223372036854775809.0);
  EXPECT_EQ(r["f"].number(0), 2.5);
  EXPECT_EQ(r["t"].number(7), 7);
  EXPECT_EQ(r["absent"].number(7), 7);
  EXPECT_EQ(r["z"].string("fb"), "a\0b"s);
  EXPECT_EQ(r["f"].string("fb"), "fb");
  EXPECT_EQ(r["n"].string("fb"), "fb");
  EXPECT_TRUE(r["f"].stringView().empty());
}

TEST(Value, KindTests) {
  Document d(R"([null,true,false,0,"",[],{}])");
  ASSERT_TRUE(d.ok());
  Value r = d.root();
  struct Kinds {
    bool null, isTrue, isFalse, number, string, array, object;
  };
  const Kinds expected[] = {
      {true, false, false, false, false, false, false},
      {false, true, false, false, false, false, false},
      {false, false, true, false, false, false, false},
      {false, false, false, true, false, false, false},
      {false, false, false, false, true, false, false},
      {false, false, false, false, false, true, false},
      {false, false, false, false, false, false, true},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    Value v = r.element(i);
    const Kinds& k = expected[i];
    EXPECT_EQ(v.isNull(), k.null) << i;
    EXPECT_EQ(v.isTrue(), k.isTrue) << i;
    EXPECT_EQ(v.isFalse(), k.isFalse) << i;
    EXPECT_EQ(v.isBool(), k.isTrue || k.isFalse) << i;
    EXPECT_EQ(v.isNumber(), k.number) << i;
    EXPECT_EQ(v.isString(), k.string) << i;
    EXPECT_EQ(v.isArray(), k.array) << i;
    EXPECT_EQ(v.isObject(), k.object) << i;
    EXPECT_FALSE(v.isAbsent()) << i;
  }
  Value absent;
  EXPECT_TRUE(absent.isAbsent());
  EXPECT_FALSE(absent.isNull() || absent.isTrue() || absent.isNumber() || absent.isObject());
  EXPECT_EQ(absent.size(), 0u);
}

TEST(Value, WalksElementsAndMembersInOrder) {
  Document d(R"({"x":[1,2,3],"y":"s","x":0})");
  ASSERT_TRUE(d.ok());
  std::vector<std::string> keys;
  for (Member m : d.root().members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "x"}));
  double sum = 0;
  for (Value e : d.root()["x"].elements()) sum += e.number(0);
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(d.root()["y"].elements().size(), 0u);
  EXPECT_EQ(d.root()["x"].members().size(), 0u);
  EXPECT_TRUE(d.root().member(3).value.isAbsent());
}

TEST(Document, MovesKeepValuesValid) {
  Document a(R"({"k":"v"})");
  Value v = a.root()["k"];
  Document b(std::move(a));
  EXPECT_EQ(v.string(""), "v");
  EXPECT_EQ(b.root()["k"].string(""), "v");
}

}  // namespace
}  // namespace tarnel::audio::json
