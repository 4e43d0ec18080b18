// The vector sine against std::sin, in both instruction sets: ulp distance of the doubles and
// equality of their float casts over a dense grid of [0, 2 pi), random phases and the
// neighbourhoods of multiples of pi/4 (quadrant edges and the zeros of sin and cos), exact
// std::sin results for phases it does not take, and blocks of every tail length.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/engine/dsp/vector_sine.h"
#include "tests/support/alloc_counter.h"

namespace tarnel::audio {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Doubles on one line: adjacent doubles are one apart, +0 and -0 coincide.
std::int64_t ordinal(double x) {
  std::int64_t const bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
}

std::int64_t ulpDistance(double a, double b) {
  std::int64_t const d = ordinal(a) - ordinal(b);
  return d < 0 ? -d : d;
}

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

std::string isaName(LaneIsa isa) {
  return isa == LaneIsa::avx2Fma ? "avx2Fma" : "baseline";
}

// What the vector sine did over a set of phases, against std::sin.
struct Agreement {
  std::int64_t worstUlps = 0;
  double worstAt = 0.0;
  long floatMismatches = 0;
};

Agreement compare(std::vector<double> const& phases, LaneIsa isa) {
  std::vector<double> sines(phases.size());
  constexpr std::size_t kChunk = 4096;
  for (std::size_t at = 0; at < phases.size(); at += kChunk) {
    int const n = static_cast<int>(std::min(kChunk, phases.size() - at));
    dsp::vectorSine(phases.data() + at, sines.data() + at, n, isa);
  }
  Agreement a;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    double const want = std::sin(phases[i]);
    std::int64_t const u = ulpDistance(sines[i], want);
    if (u > a.worstUlps) {
      a.worstUlps = u;
      a.worstAt = phases[i];
    }
    if (static_cast<float>(sines[i]) != static_cast<float>(want)) ++a.floatMismatches;
  }
  return a;
}

// 2^21 evenly spaced phases from 0, 2^20 uniformly random ones, and the 129 doubles centred on
// each multiple of pi/4 below 2 pi (and the 128 below the last double under 2 pi).
std::vector<double> densePhases() {
  std::vector<double> x;
  constexpr int kGrid = 1 << 21;
  double const step = kTwoPi / kGrid;
  for (int i = 0; i < kGrid; ++i) x.push_back(i * step);
  std::mt19937_64 rng(20261227);
  std::uniform_real_distribution<double> uniform(0.0, kTwoPi);
  for (int i = 0; i < (1 << 20); ++i) {
    double const v = uniform(rng);
    if (v < kTwoPi) x.push_back(v);
  }
  for (int k = 1; k < 8; ++k) {
    double v = k * (std::numbers::pi / 4.0);
    for (int s = 0; s < 64; ++s) v = std::nextafter(v, 0.0);
    for (int s = 0; s < 129; ++s, v = std::nextafter(v, 10.0)) x.push_back(v);
  }
  double v = std::nextafter(kTwoPi, 0.0);
  for (int s = 0; s < 128; ++s, v = std::nextafter(v, 0.0)) x.push_back(v);
  return x;
}

class VectorSine : public ::testing::TestWithParam<LaneIsa> {
 protected:
  void SetUp() override {
    if (!laneIsaSupported(GetParam())) GTEST_SKIP() << "the processor lacks this instruction set";
  }
};

TEST_P(VectorSine, DensePhasesStayWithinTwoUlpsAndCastToStdSinsFloats) {
  Agreement const a = compare(densePhases(), GetParam());
  // Measured here: at most 1 ulp in either build (3 % of the phases are 1 ulp off), and no
  // float cast differs. 2 ulps leave room for libm's own variants on other processors.
  EXPECT_LE(a.worstUlps, 2) << "at phase " << a.worstAt;
  EXPECT_EQ(a.floatMismatches, 0);
}

TEST_P(VectorSine, EdgePhasesMatchStdSin) {
  double const tiny = std::numeric_limits<double>::denorm_min();
  double const pi = std::numbers::pi;
  struct Case {
    char const* name;
    double x;
  };
  Case const cases[] = {
      {"zero", 0.0},
      {"smallest subnormal", tiny},
      {"a subnormal", 1e-310},
      {"smallest normal", std::numeric_limits<double>::min()},
      {"1e-200", 1e-200},
      {"2^-27", 0x1p-27},
      {"pi/4", pi / 4.0},
      {"pi/2", pi / 2.0},
      {"above pi/2", std::nextafter(pi / 2.0, 4.0)},
      {"pi", pi},
      {"below pi", std::nextafter(pi, 0.0)},
      {"above pi", std::nextafter(pi, 4.0)},
      {"3 pi/2", 1.5 * pi},
      {"7 pi/4", 1.75 * pi},
      {"just below 2 pi", std::nextafter(kTwoPi, 0.0)},
  };
  std::vector<double> x;
  for (Case const& c : cases) x.push_back(c.x);
  std::vector<double> y(x.size());
  dsp::vectorSine(x.data(), y.data(), static_cast<int>(x.size()), GetParam());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double const want = std::sin(x[i]);
    EXPECT_LE(ulpDistance(y[i], want), 2) << cases[i].name;
    EXPECT_EQ(static_cast<float>(y[i]), static_cast<float>(want)) << cases[i].name;
    EXPECT_EQ(std::signbit(y[i]), std::signbit(want)) << cases[i].name;
  }
  // Where sin x rounds to x, the result is x itself.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(sameBits(y[i], x[i])) << cases[i].name;
}

// Phases outside [0, 2 pi), mixed into a block of valid ones: those get exactly std::sin's
// result, and the valid ones around them are unaffected.
TEST_P(VectorSine, PhasesOutsideTheTurnGetStdSinExactly) {
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const outside[] = {-0.0,
                            -std::numeric_limits<double>::denorm_min(),
                            -1e-300,
                            -1.0,
                            -std::numbers::pi,
                            kTwoPi,
                            std::nextafter(kTwoPi, 10.0),
                            7.0,
                            1e6,
                            1e22,
                            1e300,
                            std::numeric_limits<double>::max(),
                            inf,
                            -inf,
                            nan,
                            -nan};
  for (double const bad : outside) {
    for (int n : {1, 3, 4, 5, 64}) {
      for (int at = 0; at < n; at += (n > 8 ? 13 : 1)) {
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i) x[i] = 0.37 + 0.81 * i;
        for (int i = 0; i < n; ++i) x[i] = std::fmod(x[i], kTwoPi);
        x[at] = bad;
        std::vector<double> y(n);
        dsp::vectorSine(x.data(), y.data(), n, GetParam());
        for (int i = 0; i < n; ++i) {
          if (i == at) {
            EXPECT_TRUE(sameBits(y[i], std::sin(bad)))
                << "phase " << bad << " n " << n << " got " << y[i];
          } else {
            EXPECT_LE(ulpDistance(y[i], std::sin(x[i])), 2) << "beside " << bad << " n " << n;
          }
        }
      }
    }
  }
}

// Every length from 0 to 13: the same values as one long call, nothing written past n, no
// allocation.
TEST_P(VectorSine, EveryTailLengthWritesExactlyItsLanes) {
  std::vector<double> x(13);
  for (int i = 0; i < 13; ++i) x[i] = 0.47 * i + 0.05;
  std::vector<double> whole(13);
  dsp::vectorSine(x.data(), whole.data(), 13, GetParam());
  for (int n = 0; n <= 13; ++n) {
    double y[14];
    for (double& v : y) v = -7.0;
    test::AllocationScope scope;
    dsp::vectorSine(x.data(), y, n, GetParam());
    EXPECT_EQ(scope.allocations(), 0u);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(sameBits(y[i], whole[i])) << "n " << n << " i " << i;
    for (int i = n; i < 14; ++i) EXPECT_EQ(y[i], -7.0) << "n " << n << " i " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, VectorSine, ::testing::Values(LaneIsa::baseline, LaneIsa::avx2Fma),
                         [](auto const& info) { return isaName(info.param); });

// The default overload runs the best instruction set: its results are that build's.
TEST(VectorSineDispatch, DefaultIsTheBestInstructionSet) {
  std::vector<double> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::fmod(0.0123 * double(i * i), kTwoPi);
  std::vector<double> a(x.size()), b(x.size());
  dsp::vectorSine(x.data(), a.data(), int(x.size()));
  dsp::vectorSine(x.data(), b.data(), int(x.size()), bestLaneIsa());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(sameBits(a[i], b[i])) << i;
}

}  // namespace
}  // namespace tarnel::audio
