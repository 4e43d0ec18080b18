/*
 * Feeds single JSON lines to parseRequest and checks what comes back: either a Request with an
 * optional id and one typed body, or a RequestError with a code, a message and an optional id. Two
 * helpers unwrap these outcomes and record a failure when the other one arrived, so the tests can
 * go straight to the fields. The tables pin exact messages, which fault is reported first, and
 * whether a bad value is clamped, truncated, dropped or refused. The last test covers the way
 * back, the text built by okResponse and errorResponse. The tests share no state, so their order
 * does not matter.
 */
#include "audio/document/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnel::audio {
namespace {

// ADD_FAILURE does not stop the test: the caller goes on with a default Request. A std::get for an
// alternative that its body does not hold then throws, which gtest reports on top of the message
// that names the line.
Request okRequest(std::string_view line) {
  auto r = parseRequest(line);
  if (auto* e = std::get_if<RequestError>(&r)) {
    ADD_FAILURE() << line << " -> error " << e->code << ": " << e->message;
    return {};
  }
  return std::get<Request>(r);
}

// The mirror of okRequest. After an unexpected success the caller compares against an empty
// RequestError, so its own checks on code and message usually fail as well; the first message
// tells the real cause.
RequestError errorOf(std::string_view line) {
  auto r = parseRequest(line);
  if (!std::holds_alternative<RequestError>(r)) {
    ADD_FAILURE() << line << " was accepted";
    return {};
  }
  return std::get<RequestError>(r);
}

// A missing id is allowed and stays an empty optional, which is different from id 0, a valid id.
TEST(Request, StatusWithAndWithoutId) {
  Request r = okRequest(R"({"op":"status"})");
  EXPECT_EQ(r.op, "status");
  EXPECT_FALSE(r.id.has_value());
  EXPECT_TRUE(std::holds_alternative<StatusRequest>(r.body));
  EXPECT_EQ(okRequest(R"({"op":"status","id":7})").id, std::optional<std::int64_t>(7));
}

// An id counts when it is a JSON number with a whole value from 0 to 9007199254740991 (2^53 - 1),
// the last point up to which a double holds every integer exactly. The value decides, not the
// spelling: 5e0 is 5 and -0.0 is 0, but 7.5 and the string "7" are no ids. A bad id does not
// refuse the request, it only leaves the id empty.
TEST(Request, IdRule) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"7.5", std::nullopt},
      {"-1", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"9007199254740992", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-0", 0},
      {"-0.0", 0},
      {"0", 0},
      {"5e0", 5},
      {"9007199254740991", 9007199254740991},
  };
  for (const Case& c : cases) {
    // The id is pasted in as raw JSON, so a string case has to bring its own quotes: the third row
    // gives {"op":"stop","id":"7"}.
    std::string line = std::string(R"({"op":"stop","id":)") + c.id + "}";
    Request r = okRequest(line);
    EXPECT_EQ(r.id, c.expected) << line;
    EXPECT_TRUE(std::holds_alternative<StopRequest>(r.body)) << line;
  }
  // The first "id" member decides; a later one does not rescue it.
  EXPECT_FALSE(okRequest(R"({"op":"stop","id":"x","id":4})").id.has_value());
  // Nor does a later bad id spoil a good first one.
  EXPECT_EQ(okRequest(R"({"op":"stop","id":4,"id":"x"})").id, std::optional<std::int64_t>(4));
}

// Two kinds of refusal share the code "invalid": text that is valid JSON but no object gets one
// fixed message, and text that does not parse gets the parser's complaint. An empty line belongs
// to the second kind, and so does a complete object followed by more text, even though the object
// alone would be a valid request.
TEST(Request, RefusalsBeforeTheOp) {
  struct Case {
    const char* line;
    const char* message;  // null: "Not JSON: " prefix
  } cases[] = {
      {"[1]", "A message is a JSON object."},
      {"3", "A message is a JSON object."},
      {"null", "A message is a JSON object."},
      {"\"op\"", "A message is a JSON object."},
      {"", nullptr},
      {"{\"op\":\"status\"", nullptr},
      {"{\"op\":\"status\"} x", nullptr},
  };
  for (const Case& c : cases) {
    RequestError e = errorOf(c.line);
    EXPECT_FALSE(e.id.has_value()) << c.line;
    EXPECT_EQ(e.code, "invalid") << c.line;
    // For parse errors just the prefix and an " at " somewhere in the text are fixed, so the
    // wording of the parser's detail may change without breaking this test.
    if (c.message) {
      EXPECT_EQ(e.message, c.message) << c.line;
    } else {
      EXPECT_TRUE(e.message.starts_with("Not JSON: ")) << c.line << ": " << e.message;
      EXPECT_NE(e.message.find(" at "), std::string::npos) << e.message;
    }
  }
}

// A missing, non-string or empty op gives one shared message, while a non-empty string is echoed
// unescaped and compared with its case, so Stop is not stop. The error keeps a usable id of the
// line. The final check passes a length of 17 (11 for "Unknown op ", 4 for "stop", the zero byte
// and the full stop), because a string built from the bare literal would end at the zero.
TEST(Request, UnknownOps) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> id;
    const char* message;
  } cases[] = {
      {R"({"id":3})", 3, "A message needs an op."},
      {R"({"op":5})", std::nullopt, "A message needs an op."},
      {R"({"op":""})", std::nullopt, "A message needs an op."},
      // Only the first "op" counts; a later one does not rescue it.
      {R"({"op":5,"op":"stop","id":2})", 2, "A message needs an op."},
      {R"({"op":"Stop","op":"stop"})", std::nullopt, "Unknown op Stop."},
      {R"({"op":"Status","id":1})", 1, "Unknown op Status."},
      {R"({"op":"say \"hi\""})", std::nullopt, "Unknown op say \"hi\"."},
  };
  for (const Case& c : cases) {
    RequestError e = errorOf(c.line);
    EXPECT_EQ(e.id, c.id) << c.line;
    EXPECT_EQ(e.code, "unknown_op") << c.line;
    EXPECT_EQ(e.message, c.message) << c.line;
  }
  // The op is compared by all its bytes: a zero byte does not end it.
  EXPECT_EQ(errorOf(R"({"op":"stop\u0000"})").message, std::string("Unknown op stop\0.", 17));
}

// Every refusal of a known op: code "invalid", the id of the line, the op's message.
TEST(Request, InvalidMembersOfKnownOps) {
  // Missing, empty and wrongly typed members are reported alike. Rows with two faults pin the
  // order of the checks: transport with cmd "jump" and no player complains about the player, so
  // the player is checked before cmd, and positionMs is asked for once cmd is known to be seek. As
  // with id and op, the first of two equal members counts: an empty ticket followed by "t" is
  // still refused.
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {R"({"op":"attach","id":9})", "attach needs a ticket."},
      {R"({"op":"attach","id":9,"ticket":""})", "attach needs a ticket."},
      {R"({"op":"attach","id":9,"ticket":5})", "attach needs a ticket."},
      {R"({"op":"attach","id":9,"ticket":"","ticket":"t"})", "attach needs a ticket."},
      {R"({"op":"apply","id":9})", "apply needs a state object."},
      {R"({"op":"apply","id":9,"state":[]})", "apply needs a state object."},
      {R"({"op":"apply","id":9,"state":"x","state":{}})", "apply needs a state object."},
      {R"({"op":"transport","id":9,"cmd":"play"})", "transport needs a player."},
      {R"({"op":"transport","id":9,"cmd":"jump"})", "transport needs a player."},
      {R"({"op":"transport","id":9,"player":"p","cmd":"PLAY"})",
       "transport cmd is play, pause, stop or seek."},
      {R"({"op":"transport","id":9,"player":"p"})", "transport cmd is play, pause, stop or seek."},
      {R"({"op":"transport","id":9,"player":"p","cmd":1})",
       "transport cmd is play, pause, stop or seek."},
      {R"({"op":"transport","id":9,"player":"p","cmd":"seek"})", "seek needs positionMs."},
      {R"({"op":"transport","id":9,"player":"p","cmd":"seek","positionMs":"5"})",
       "seek needs positionMs."},
      {R"({"op":"pictureClock","id":9,"mediaTimeMs":1,"at":2})",
       "pictureClock needs player, mediaTimeMs and at."},
      {R"({"op":"pictureClock","id":9,"player":"p","at":2})",
       "pictureClock needs player, mediaTimeMs and at."},
      {R"({"op":"pictureClock","id":9,"player":"p","mediaTimeMs":1,"at":"2"})",
       "pictureClock needs player, mediaTimeMs and at."},
      {R"({"op":"talkback","id":9,"mix":"m","talkback":"t"})",
       "talkback needs mix, talkback and holder."},
      {R"({"op":"talkback","id":9,"mix":"","talkback":"t","holder":"h"})",
       "talkback needs mix, talkback and holder."},
      {R"({"op":"holder","id":9,"holder":""})", "holder needs a holder."},
      {R"({"op":"listen","id":9,"mix":"m"})", "listen needs mix and owner."},
      {R"({"op":"listen","id":9,"owner":"o"})", "listen needs mix and owner."},
      {R"({"op":"time","id":9})", "time needs t0."},
      {R"({"op":"time","id":9,"t0":"1"})", "time needs t0."},
      {R"({"op":"access","id":9,"what":"camera"})",
       "access needs what: microphone or systemAudio."},
      {R"({"op":"access","id":9})", "access needs what: microphone or systemAudio."},
  };
  // Each row carries id 9, so a refusal that loses the id fails here even when its message is
  // right.
  for (const Case& c : cases) {
    RequestError e = errorOf(c.line);
    EXPECT_EQ(e.id, std::optional<std::int64_t>(9)) << c.line;
    EXPECT_EQ(e.code, "invalid") << c.line;
    EXPECT_EQ(e.message, c.message) << c.line;
  }
}

TEST(Request, Attach) {
  auto a =
      std::get<AttachRequest>(okRequest(R"({"op":"attach","ticket":"abc","protocol":1.9})").body);
  EXPECT_EQ(a.ticket, "abc");
  EXPECT_EQ(a.protocol, 1);
  // The protocol is cut toward zero, so 1.9 gives 1 and -2.7 gives -2. A value outside the 32-bit
  // range is not clamped but becomes 0: 2147483647 is kept, 2147483648 is not. A wrong type also
  // gives 0, and none of these refuses the request.
  struct Case {
    const char* protocol;
    std::int32_t expected;
  } cases[] = {{"null", 0},      {"-2.7", -2},  {"\"1\"", 0},
               {"1e300", 0},     {"-1e300", 0}, {"2147483647", 2147483647},
               {"2147483648", 0}};
  for (const Case& c : cases) {
    std::string line = std::string(R"({"op":"attach","ticket":"t","protocol":)") + c.protocol + "}";
    EXPECT_EQ(std::get<AttachRequest>(okRequest(line).body).protocol, c.expected) << line;
  }
  // A missing protocol reads as 0 too, so the receiver cannot tell it from a bad one or a sent 0.
  EXPECT_EQ(std::get<AttachRequest>(okRequest(R"({"op":"attach","ticket":"t"})").body).protocol, 0);
}

// An empty state object is accepted: the result is ok, holds the default state and lists one
// problem, the missing protocol. So ok being true does not mean that the problem list is empty.
TEST(Request, ApplyCarriesTheParsedDocument) {
  Request r = okRequest(R"({"op":"apply","id":1,"state":{}})");
  // This is a reference into the Request, which therefore has to be a named local. Bound to the
  // body of a temporary okRequest(...) it would dangle after this statement.
  const auto& apply = std::get<ApplyRequest>(r.body);
  // ASSERT rather than EXPECT, here and for the problem count, because the lines after it
  // dereference the pointer and index the list.
  ASSERT_NE(apply.result, nullptr);
  EXPECT_TRUE(apply.result->ok);
  ASSERT_EQ(apply.result->problems.size(), 1u);
  EXPECT_EQ(apply.result->problems[0].path, "protocol");
  EXPECT_EQ(apply.result->state, DesiredState{});

  // Document problems never refuse the request.
  Request bad =
      okRequest(R"({"op":"apply","state":{"protocol":1,"rev":12,"engine":{"sampleRate":1}}})");
  const auto& b = std::get<ApplyRequest>(bad.body);
  // The bad sampleRate costs only itself; rev from the same document still arrives.
  EXPECT_EQ(b.result->state.rev, 12u);
  ASSERT_EQ(b.result->problems.size(), 1u);
  EXPECT_EQ(b.result->problems[0].path, "engine.sampleRate");
}

// Only a JSON true sets the flag. The number 1 is not converted, and it is no reason to refuse the
// request either.
TEST(Request, Devices) {
  EXPECT_TRUE(
      std::get<DevicesRequest>(okRequest(R"({"op":"devices","refresh":true})").body).refresh);
  EXPECT_FALSE(std::get<DevicesRequest>(okRequest(R"({"op":"devices","refresh":1})").body).refresh);
  EXPECT_FALSE(std::get<DevicesRequest>(okRequest(R"({"op":"devices"})").body).refresh);
}

// positionMs is required for seek alone, but is read for the other commands too. A negative
// position is raised to 0, while a negative at is kept, so -5 becomes 0 and -3 stays -3. An at of
// the wrong type counts as absent.
TEST(Request, Transport) {
  struct Case {
    const char* members;
    std::int32_t cmd;
    std::optional<double> positionMs;
    std::optional<double> at;
  } cases[] = {
      {R"("cmd":"play")", TransportRequest::play, std::nullopt, std::nullopt},
      {R"("cmd":"play","positionMs":-5)", TransportRequest::play, 0.0, std::nullopt},
      {R"("cmd":"pause","at":12.5)", TransportRequest::pause, std::nullopt, 12.5},
      {R"("cmd":"stop","at":"1")", TransportRequest::stop, std::nullopt, std::nullopt},
      {R"("cmd":"seek","positionMs":1500,"at":-3)", TransportRequest::seek, 1500.0, -3.0},
  };
  for (const Case& c : cases) {
    std::string line = std::string(R"({"op":"transport","player":"p1",)") + c.members + "}";
    auto t = std::get<TransportRequest>(okRequest(line).body);
    EXPECT_EQ(t.player, "p1") << line;
    EXPECT_EQ(t.cmd, c.cmd) << line;
    // Comparing optionals tells absent from 0: play without positionMs must stay empty, play with
    // -5 must hold 0.
    EXPECT_EQ(t.positionMs, c.positionMs) << line;
    EXPECT_EQ(t.at, c.at) << line;
  }
}

// With just the three required members the rest falls back to generation 0, rate 1, gain 1 and
// both flags false. A negative mediaTimeMs is accepted and raised to 0.
TEST(Request, PictureClock) {
  auto p = std::get<PictureClockReport>(
      okRequest(R"({"op":"pictureClock","player":"p","mediaTimeMs":-3,"at":5})").body);
  EXPECT_EQ(p.player, "p");
  EXPECT_EQ(p.generation, 0u);
  EXPECT_EQ(p.mediaTimeMs, 0.0);
  EXPECT_EQ(p.at, 5.0);
  EXPECT_EQ(p.rate, 1.0);
  EXPECT_EQ(p.gain, 1.0);
  EXPECT_FALSE(p.playing);
  EXPECT_FALSE(p.stalled);

  // Numbers out of range are treated in two ways. rate is clamped to 0.0625 to 16 and gain to 0 to
  // 8, but a generation outside the unsigned 32-bit range becomes 0. Its range is tested before
  // the fraction is cut: 4294967295.5 gives 0, although cutting first would give the valid
  // 4294967295, while 4294967294.9 gives 4294967294. Wrong types give the defaults, and the two
  // flags do not influence each other.
  struct Case {
    const char* members;
    std::uint32_t generation;
    double rate;
    double gain;
    bool playing;
    bool stalled;
  } cases[] = {
      {R"("generation":-1)", 0, 1, 1, false, false},
      {R"("generation":4294967296)", 0, 1, 1, false, false},
      {R"("generation":4294967295)", 4294967295u, 1, 1, false, false},
      {R"("generation":4294967295.5)", 0, 1, 1, false, false},
      {R"("generation":4294967294.9)", 4294967294u, 1, 1, false, false},
      {R"("generation":-0.5)", 0, 1, 1, false, false},
      {R"("generation":"7")", 0, 1, 1, false, false},
      {R"("generation":1e300)", 0, 1, 1, false, false},
      {R"("generation":7.9,"rate":100,"gain":-1)", 7, 16, 0, false, false},
      {R"("rate":0,"gain":9,"playing":true,"stalled":true)", 0, 0.0625, 8, true, true},
      {R"("playing":true,"stalled":false)", 0, 1, 1, true, false},
      {R"("playing":false,"stalled":true)", 0, 1, 1, false, true},
      {R"("rate":"2","gain":"2","playing":1,"stalled":"true")", 0, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    // The fixed part ends in a comma, so each row has to supply at least one member or the line
    // would not be JSON.
    std::string line =
        std::string(R"({"op":"pictureClock","player":"p","mediaTimeMs":10,"at":5,)") + c.members +
        "}";
    auto r = std::get<PictureClockReport>(okRequest(line).body);
    EXPECT_EQ(r.generation, c.generation) << line;
    EXPECT_EQ(r.rate, c.rate) << line;
    EXPECT_EQ(r.gain, c.gain) << line;
    EXPECT_EQ(r.playing, c.playing) << line;
    EXPECT_EQ(r.stalled, c.stalled) << line;
    EXPECT_EQ(r.mediaTimeMs, 10.0) << line;
  }
}

TEST(Request, TalkbackHolderLoudnessTimeAccess) {
  auto t = std::get<TalkbackRequest>(
      okRequest(R"({"op":"talkback","mix":"m","talkback":"t","holder":"h","on":1})").body);
  EXPECT_EQ(t.mix, "m");
  EXPECT_EQ(t.talkback, "t");
  EXPECT_EQ(t.holder, "h");
  EXPECT_FALSE(t.on);
  EXPECT_TRUE(
      std::get<TalkbackRequest>(
          okRequest(R"({"op":"talkback","mix":"m","talkback":"t","holder":"h","on":true})").body)
          .on);

  EXPECT_EQ(std::get<HolderBeat>(okRequest(R"({"op":"holder","holder":"h1"})").body).holder, "h1");

  // Unlike the names in talkback, the loudness key may be missing or of the wrong type: both give
  // an empty key instead of a refusal.
  auto all = std::get<LoudnessRequest>(okRequest(R"({"op":"loudness","reset":true})").body);
  EXPECT_EQ(all.key, "");
  EXPECT_TRUE(all.reset);
  auto one = std::get<LoudnessRequest>(okRequest(R"({"op":"loudness","key":"m1/program"})").body);
  EXPECT_EQ(one.key, "m1/program");
  EXPECT_FALSE(one.reset);
  EXPECT_EQ(std::get<LoudnessRequest>(okRequest(R"({"op":"loudness","key":3})").body).key, "");

  // The fraction has to survive. 123.25 is exact in binary, so plain equality is a fair check.
  EXPECT_EQ(std::get<TimeRequest>(okRequest(R"({"op":"time","t0":123.25})").body).t0, 123.25);

  EXPECT_EQ(std::get<AccessRequest>(okRequest(R"({"op":"access","what":"microphone"})").body).what,
            "microphone");
  EXPECT_EQ(std::get<AccessRequest>(okRequest(R"({"op":"access","what":"systemAudio"})").body).what,
            "systemAudio");
}

// Elements that are not strings are dropped one by one, while order and duplicates stay:
// ["a",1,"b","a"] gives a, b, a. A list given as a bare string is not taken as one element; it
// reads as empty.
TEST(Request, ListenKeepsOnlyStrings) {
  auto l = std::get<ListenRequest>(
      okRequest(R"({"op":"listen","mix":"m","owner":"o","scenes":["a",1,"b","a"],"cue":"c"})")
          .body);
  EXPECT_EQ(l.mix, "m");
  EXPECT_EQ(l.owner, "o");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(l.scenes, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(l.cue.empty());
}

// Each op lands on its own alternative of the body, in the order of the op table.
TEST(Request, EveryOpHasItsAlternative) {
  // The index is the position in the body's variant, so moving an alternative fails here although
  // every std::get by type would still compile and pass. In the last row the first op wins, which
  // gives 11 for stop rather than 10 for status.
  struct Case {
    const char* line;
    std::size_t index;
  } cases[] = {
      {R"({"op":"attach","ticket":"t"})", 0},
      {R"({"op":"apply","state":{}})", 1},
      {R"({"op":"devices"})", 2},
      {R"({"op":"transport","player":"p","cmd":"stop"})", 3},
      {R"({"op":"pictureClock","player":"p","mediaTimeMs":0,"at":0})", 4},
      {R"({"op":"talkback","mix":"m","talkback":"t","holder":"h"})", 5},
      {R"({"op":"holder","holder":"h"})", 6},
      {R"({"op":"loudness"})", 7},
      {R"({"op":"listen","mix":"m","owner":"o"})", 8},
      {R"({"op":"time","t0":0})", 9},
      {R"({"op":"status"})", 10},
      {R"({"op":"stop"})", 11},
      {R"({"op":"access","what":"microphone"})", 12},
      {R"({"op":"stop","op":"status"})", 11},
  };
  for (const Case& c : cases) {
    Request r = okRequest(c.line);
    EXPECT_EQ(r.body.index(), c.index) << c.line;
  }
}

// The second argument of okResponse is ready-made JSON text, inserted as it is; the comma before
// it appears only when it is not empty. The whole text is compared, so the order of the members is
// fixed too. A missing id is written as null.
TEST(Response, OkAndError) {
  EXPECT_EQ(okResponse(0, ""), R"({"re":0,"ok":true})");
  EXPECT_EQ(okResponse(7, R"("rev":3)"), R"({"re":7,"ok":true,"rev":3})");
  EXPECT_EQ(okResponse(-12, ""), R"({"re":-12,"ok":true})");
  // Response ids are not held to the range of request ids. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a detour through double would print another number.
  EXPECT_EQ(okResponse(9007199254740993, ""), R"({"re":9007199254740993,"ok":true})");
  EXPECT_EQ(
      errorResponse(std::nullopt, "invalid", "A message is a JSON object."),
      R"({"re":null,"ok":false,"error":{"code":"invalid","message":"A message is a JSON object."}})");
  // The message is escaped on its way out, so an op name with quotes still gives valid JSON.
  EXPECT_EQ(
      errorResponse(4, "unknown_op", "Unknown op say \"hi\"."),
      R"({"re":4,"ok":false,"error":{"code":"unknown_op","message":"Unknown op say \"hi\"."}})");
}

}  // namespace
}  // namespace tarnel::audio
