#include "audio/engine/dsp/layout_matrix.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/document/mix.h"

namespace tarnel::audio {

namespace {

constexpr double h = 0.7071067811865476;
constexpr double halfPi = std::numbers::pi / 2.0;

enum Ch { L = 0, R = 1, C = 2, LFE = 3, Ls = 4, Rs = 5, Lrs = 6, Rrs = 7 };

// Kinds outside the enumeration mix like stereo, which is what their channel count says.
int kindOf(Layout const& l) {
  return l.kind >= Layout::mono && l.kind <= Layout::source ? l.kind : Layout::stereo;
}

bool isSurround(int kind) {
  return kind == Layout::surround51 || kind == Layout::surround71;
}

}  // namespace

int layoutChannels(Layout const& layout) {
  switch (layout.kind) {
    case Layout::mono:
      return 1;
    case Layout::stereo:
      return 2;
    case Layout::surround51:
      return 6;
    case Layout::surround71:
      return 8;
    case Layout::discrete:
      return std::max(layout.channels, 0);
    case Layout::source:
      return 0;
    default:
      return 2;
  }
}

Matrix zeros(int rows, int cols) {
  return Matrix(std::size_t(std::max(rows, 0)),
                std::vector<double>(std::size_t(std::max(cols, 0)), 0.0));
}

Matrix layoutMatrix(Layout const& from, Layout const& to) {
  int const out = layoutChannels(to);
  int const in = layoutChannels(from);
  Matrix m = zeros(out, in);
  int const fk = kindOf(from);
  int const tk = kindOf(to);
  if ((fk == tk && in == out) || fk == Layout::discrete || fk == Layout::source ||
      tk == Layout::discrete || tk == Layout::source) {
    for (int i = 0; i < std::min(out, in); ++i) m[std::size_t(i)][std::size_t(i)] = 1.0;
    return m;
  }
  auto set = [&m](int o, int i, double g) { m[std::size_t(o)][std::size_t(i)] = g; };
  switch (fk) {
    case Layout::mono:
      if (tk == Layout::stereo) {
        set(L, 0, 1.0);
        set(R, 0, 1.0);
      } else if (isSurround(tk)) {
        set(C, 0, 1.0);
      }
      break;
    case Layout::stereo:
      if (tk == Layout::mono) {
        set(0, L, 0.5);
        set(0, R, 0.5);
      } else if (isSurround(tk)) {
        set(L, L, 1.0);
        set(R, R, 1.0);
      }
      break;
    case Layout::surround51:
    case Layout::surround71: {
      bool const seven = fk == Layout::surround71;
      if (tk == Layout::mono) {
        set(0, L, h);
        set(0, R, h);
        set(0, C, 1.0);
        set(0, Ls, 0.5);
        set(0, Rs, 0.5);
        if (seven) {
          set(0, Lrs, 0.5);
          set(0, Rrs, 0.5);
        }
      } else if (tk == Layout::stereo) {
        set(L, L, 1.0);
        set(L, C, h);
        set(L, Ls, h);
        set(R, R, 1.0);
        set(R, C, h);
        set(R, Rs, h);
        if (seven) {
          set(L, Lrs, h);
          set(R, Rrs, h);
        }
      } else if (!seven && tk == Layout::surround71) {
        for (int i = 0; i < 6; ++i) set(i, i, 1.0);
      } else if (seven && tk == Layout::surround51) {
        for (int i = 0; i < 4; ++i) set(i, i, 1.0);
        set(Ls, Ls, h);
        set(Ls, Lrs, h);
        set(Rs, Rs, h);
        set(Rs, Rrs, h);
      }
      break;
    }
    default:
      break;
  }
  return m;
}

Matrix channelToMixMatrix(Layout const& from, Layout const& to, double pan) {
  int const fk = kindOf(from);
  int const tk = kindOf(to);
  bool const pannable =
      (fk == Layout::mono || fk == Layout::stereo) && (tk == Layout::stereo || isSurround(tk));
  if (!pannable) return layoutMatrix(from, to);
  double const p = std::clamp(pan, -1.0, 1.0);
  Matrix m = zeros(layoutChannels(to), layoutChannels(from));
  if (fk == Layout::mono) {
    double const a = (p + 1.0) / 2.0 * halfPi;
    m[L][0] = std::cos(a);
    m[R][0] = std::sin(a);
  } else if (p <= 0.0) {
    m[L][0] = 1.0;
    m[L][1] = std::cos((1.0 + p) * halfPi);
    m[R][1] = std::sin((1.0 + p) * halfPi);
  } else {
    m[L][0] = std::cos(p * halfPi);
    m[R][0] = std::sin(p * halfPi);
    m[R][1] = 1.0;
  }
  return m;
}

void placeAt(Matrix& m, int column, double a, double y, double b, bool sevenOne) {
  double l3, c3, r3;
  if (a <= 0.0) {
    l3 = std::cos((1.0 + a) * halfPi);
    c3 = std::sin((1.0 + a) * halfPi);
    r3 = 0.0;
  } else {
    l3 = 0.0;
    c3 = std::cos(a * halfPi);
    r3 = std::sin(a * halfPi);
  }
  double const pl = std::cos((1.0 + a) / 2.0 * halfPi);
  double const pr = std::sin((1.0 + a) / 2.0 * halfPi);
  b = std::clamp(b, 0.0, 1.0);
  double fl = b * l3 + (1.0 - b) * pl;
  double fc = b * c3;
  double fr = b * r3 + (1.0 - b) * pr;
  double const norm = std::sqrt(fl * fl + fc * fc + fr * fr);
  if (norm > 0.0) {
    fl /= norm;
    fc /= norm;
    fr /= norm;
  }
  double front, side, rear;
  if (!sevenOne) {
    double const angle = (y + 1.0) / 2.0 * halfPi;
    front = std::sin(angle);
    side = std::cos(angle);
    rear = 0.0;
  } else if (y >= 0.0) {
    double const angle = y * halfPi;
    front = std::sin(angle);
    side = std::cos(angle);
    rear = 0.0;
  } else {
    double const angle = -y * halfPi;
    front = 0.0;
    rear = std::sin(angle);
    side = std::cos(angle);
  }
  std::size_t const t = std::size_t(column);
  m[L][t] += fl * front;
  m[R][t] += fr * front;
  m[C][t] += fc * front;
  m[Ls][t] += pl * side;
  m[Rs][t] += pr * side;
  if (sevenOne) {
    m[Lrs][t] += pl * rear;
    m[Rrs][t] += pr * rear;
  }
}

Matrix surroundPanMatrix(int inputs, Layout const& to, Surround const& s) {
  int const d = inputs >= 2 ? 2 : 1;
  int const tk = kindOf(to);
  if (tk == Layout::discrete || tk == Layout::source) {
    return layoutMatrix(Layout{d == 2 ? Layout::stereo : Layout::mono, 0}, to);
  }
  bool const seven = tk == Layout::surround71;
  Matrix p = zeros(seven ? 8 : 6, d);
  double const x = std::clamp(s.x, -1.0, 1.0);
  double const y = std::clamp(s.y, -1.0, 1.0);
  if (d == 1) {
    placeAt(p, 0, x, y, s.center, seven);
  } else {
    placeAt(p, 0, std::clamp(2.0 * x - 1.0, -1.0, 1.0), y, s.center, seven);
    placeAt(p, 1, std::clamp(2.0 * x + 1.0, -1.0, 1.0), y, s.center, seven);
  }
  double const v = s.lfeDb <= -120.0 ? 0.0 : std::pow(10.0, s.lfeDb / 20.0);
  for (int k = 0; k < d; ++k) p[LFE][std::size_t(k)] = v / d;
  if (isSurround(tk)) return p;

  Matrix const f = layoutMatrix(Layout{Layout::surround51, 0}, to);
  Matrix r = zeros(int(f.size()), d);
  for (std::size_t o = 0; o < f.size(); ++o) {
    for (std::size_t k = 0; k < std::size_t(d); ++k) {
      double sum = 0.0;
      for (std::size_t j = 0; j < 6; ++j) sum += f[o][j] * p[j][k];
      r[o][k] = sum;
    }
  }
  return r;
}

}  // namespace tarnel::audio
