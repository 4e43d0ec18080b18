// Layout, pan and surround matrices.

#include "audio/engine/dsp/layout_matrix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/document/mix.h"

namespace tarnel::audio {
namespace {

constexpr double h = 0.7071067811865476;
Layout const mono{Layout::mono, 0};
Layout const stereo{Layout::stereo, 0};
Layout const s51{Layout::surround51, 0};
Layout const s71{Layout::surround71, 0};
Layout const source{Layout::source, 0};
Layout discrete(int n) {
  return Layout{Layout::discrete, n};
}

Matrix identity(int n) {
  Matrix m = zeros(n, n);
  for (int i = 0; i < n; ++i) m[std::size_t(i)][std::size_t(i)] = 1.0;
  return m;
}

void expectNear(Matrix const& got, Matrix const& want, double tol = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t o = 0; o < want.size(); ++o) {
    ASSERT_EQ(got[o].size(), want[o].size()) << "row " << o;
    for (std::size_t i = 0; i < want[o].size(); ++i) {
      EXPECT_NEAR(got[o][i], want[o][i], tol) << "row " << o << " column " << i;
    }
  }
}

TEST(LayoutMatrix, FixedMixes) {
  struct Case {
    char const* name;
    Layout from, to;
    Matrix want;
  };
  std::vector<Case> const cases = {
      {"stereo identity", stereo, stereo, identity(2)},
      {"5.1 identity", s51, s51, identity(6)},
      {"discrete 4 to 2 by index", discrete(4), discrete(2), {{1, 0, 0, 0}, {0, 1, 0, 0}}},
      {"discrete 2 to 5.1 by index",
       discrete(2),
       s51,
       {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"mono to stereo", mono, stereo, {{1}, {1}}},
      {"mono to 7.1", mono, s71, {{0}, {0}, {1}, {0}, {0}, {0}, {0}, {0}}},
      {"stereo to mono", stereo, mono, {{0.5, 0.5}}},
      {"stereo to 5.1", stereo, s51, {{1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"5.1 to mono", s51, mono, {{h, h, 1, 0, 0.5, 0.5}}},
      {"5.1 to stereo", s51, stereo, {{1, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h}}},
      {"5.1 to 7.1",
       s51,
       s71,
       {{1, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0},
        {0, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0},
        {0, 0, 0, 0, 0, 1},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0}}},
      {"7.1 to mono", s71, mono, {{h, h, 1, 0, 0.5, 0.5, 0.5, 0.5}}},
      {"7.1 to stereo", s71, stereo, {{1, 0, h, 0, h, 0, h, 0}, {0, 1, h, 0, 0, h, 0, h}}},
      {"7.1 to 5.1",
       s71,
       s51,
       {{1, 0, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, h, 0, h, 0},
        {0, 0, 0, 0, 0, h, 0, h}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(layoutMatrix(c.from, c.to), c.want, 0.0);
  }
  EXPECT_EQ(layoutMatrix(source, stereo).size(), 2u);
  EXPECT_TRUE(layoutMatrix(source, stereo)[0].empty());
  EXPECT_TRUE(layoutMatrix(s51, source).empty());
  EXPECT_EQ(layoutChannels(Layout{42, 0}), 2);
  expectNear(layoutMatrix(Layout{42, 0}, stereo), identity(2), 0.0);
}

TEST(LayoutMatrix, ChannelPanAndBalance) {
  expectNear(channelToMixMatrix(mono, stereo, 0.0), {{h}, {h}}, 2e-16);
  expectNear(channelToMixMatrix(mono, stereo, -1.0), {{1}, {0}}, 1e-16);
  expectNear(channelToMixMatrix(mono, stereo, 5.0), {{0}, {1}}, 1e-16);  // clamped
  // A stereo channel fully left into 5.1: both inputs in L at unity, nothing elsewhere.
  expectNear(channelToMixMatrix(stereo, s51, -1.0),
             {{1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1e-16);
  expectNear(channelToMixMatrix(stereo, stereo, 0.5),
             {{std::cos(M_PI / 4), 0}, {std::sin(M_PI / 4), 1}}, 1e-15);
  expectNear(channelToMixMatrix(stereo, stereo, 0.0), identity(2), 1e-16);
  // A mono mix takes no pan.
  expectNear(channelToMixMatrix(stereo, mono, -0.7), {{0.5, 0.5}}, 0.0);
  expectNear(channelToMixMatrix(mono, mono, 0.7), {{1}}, 0.0);
}

TEST(LayoutMatrix, SurroundPlacement) {
  // Front centre with the full centre share: only C.
  expectNear(surroundPanMatrix(1, s51, Surround{0, 1, 1, -120}), {{0}, {0}, {1}, {0}, {0}, {0}},
             1e-16);
  // Straight back in 5.1: the side pair at h each.
  expectNear(surroundPanMatrix(1, s51, Surround{0, -1, 0, -120}), {{0}, {0}, {0}, {0}, {h}, {h}},
             1e-15);
  // 7.1, straight back: the rear pair.
  expectNear(surroundPanMatrix(1, s71, Surround{0, -1, 0, -120}),
             {{0}, {0}, {0}, {0}, {0}, {0}, {h}, {h}}, 1e-15);
  // Two inputs at x = 1 both land right: R at the front, Rs at the side.
  Matrix const front = surroundPanMatrix(2, s51, Surround{1, 1, 0, 0});
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(front[1][k], 1.0, 1e-15);
    EXPECT_NEAR(front[0][k], 0.0, 1e-15);
    EXPECT_NEAR(front[3][k], 0.5, 1e-15);  // lfeDb 0 over two inputs
  }
  Matrix const side = surroundPanMatrix(2, s51, Surround{1, -1, 0, -120});
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(side[5][k], 1.0, 1e-15);
    EXPECT_NEAR(side[4][k], 0.0, 1e-15);
    EXPECT_EQ(side[3][k], 0.0);
  }
  // Every placement keeps constant power over the speakers.
  for (double x : {-1.0, -0.4, 0.0, 0.3, 1.0}) {
    for (double y : {-1.0, -0.5, 0.0, 0.6, 1.0}) {
      for (Layout to : {s51, s71}) {
        Matrix const m = surroundPanMatrix(1, to, Surround{x, y, 0.5, -120});
        double power = 0.0;
        for (auto const& row : m) power += row[0] * row[0];
        EXPECT_NEAR(power, 1.0, 1e-12) << x << " " << y;
      }
    }
  }
  // Into stereo: the 5.1 placement folded down (L + h C + h Ls, R + h C + h Rs, LFE dropped),
  // worked out by hand from the placement and depth rules, at the ends and in between.
  struct Fold {
    int inputs;
    Surround at;
    std::vector<std::vector<double>> want;  // rows L, R; one column per input
  };
  Fold const folds[] = {
      {1, {0.0, 1.0, 1.0, 0.0}, {{h}, {h}}},       // centre speaker only
      {1, {0.0, -1.0, 0.5, 0.0}, {{0.5}, {0.5}}},  // the side pair only
      {1, {-1.0, -0.6, 1.0, 0.0}, {{0.98151550633890472}, {0.0}}},
      {1, {-0.5, 0.2, 0.3, -6.0}, {{1.2669840714936558}, {0.52480198572335524}}},
      {1, {0.7, 0.0, 0.0, 0.0}, {{0.28179348174702445}, {1.1737543247338587}}},
      {1, {0.25, 0.5, 0.8, 0.0}, {{0.81251058228377104}, {1.2647073352072631}}},
      {2,
       {0.2, -0.3, 0.6, 0.0},
       {{1.1912901858044589, 0.0}, {0.39296306604368464, 1.1254062068427397}}},
  };
  for (Fold const& f : folds) {
    SCOPED_TRACE(f.at.x);
    expectNear(surroundPanMatrix(f.inputs, stereo, f.at), f.want, 1e-12);
  }
  // Discrete mixes are not panned.
  expectNear(surroundPanMatrix(3, discrete(4), Surround{0.5, 0.5, 0, 0}),
             layoutMatrix(stereo, discrete(4)), 0.0);
}

}  // namespace
}  // namespace tarnel::audio
