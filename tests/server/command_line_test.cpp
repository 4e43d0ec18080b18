// Flag values with environment fallbacks, the linger time and the cache folder.
#include "audio/server/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

namespace tarnel::audio {
namespace {

struct Args {
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    for (std::string& s : text) pointers.push_back(s.data());
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

TEST(CommandLine, FlagValuesAndFallbacks) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // null: unset
    std::string expected;
  };
  const Case cases[] = {
      {{"p", "--rendezvous", "/a/r.json"}, nullptr, "/a/r.json"},
      {{"p", "--rendezvous", "/cli"}, "/env", "/cli"},
      {{"p"}, "/env", "/env"},
      {{"p"}, "", ""},
      {{"p"}, nullptr, ""},
      {{"p", "--rendezvous"}, nullptr, ""},  // the last argument has no value
      {{"p", "--rendezvous"}, "/env", "/env"},
      {{"p", "x", "--rendezvous", "a", "--rendezvous", "b"}, nullptr, "a"},
      {{"p", "--rendezvous", "--version"}, nullptr, "--version"},
      {{"p", "--Rendezvous", "a"}, nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.env) {
      ::setenv("TARNEL_TEST_FALLBACK", c.env, 1);
    } else {
      ::unsetenv("TARNEL_TEST_FALLBACK");
    }
    Args a(c.args);
    EXPECT_EQ(arg(a.argc(), a.argv(), "--rendezvous", "TARNEL_TEST_FALLBACK"), c.expected)
        << c.args.size() << " arguments, env " << (c.env ? c.env : "unset");
  }
  ::unsetenv("TARNEL_TEST_FALLBACK");
}

TEST(CommandLine, LingerTime) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"", 60000},   {"250", 1000}, {"1000", 1000}, {"1500.5", 1500.5}, {"2500ms", 2500},
      {"abc", 1000}, {"nan", 1000}, {"-5", 1000},   {"90000", 90000},
  };
  for (const Case& c : cases) EXPECT_EQ(lingerFrom(c.text), c.expected) << c.text;
}

TEST(CommandLine, CacheFolderBesideTheRendezvousFile) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/run/app/engine.json", "/run/app/audio-cache"},
      {"engine.json", "./audio-cache"},
      {"/engine.json", "/audio-cache"},
      {"C:\\app\\engine.json", "C:\\app/audio-cache"},
      {"a/b\\c.json", "a/b/audio-cache"},
      {"dir/", "dir/audio-cache"},
  };
  for (const Case& c : cases) EXPECT_EQ(cacheFolder(c.path), c.expected) << c.path;
}

TEST(CommandLine, ArgumentsAnywhere) {
  Args a({"p", "--rendezvous", "--version"});
  EXPECT_TRUE(hasArgument(a.argc(), a.argv(), "--version"));
  EXPECT_FALSE(hasArgument(a.argc(), a.argv(), "p"));
  EXPECT_FALSE(hasArgument(a.argc(), a.argv(), "--fingerprint"));
}

}  // namespace
}  // namespace tarnel::audio
