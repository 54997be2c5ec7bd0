#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/two_halves.hpp"
#include "support/natural_log.hpp"
#include "vec2.hpp"

// The scalar layer: plain f64 and f32 operations, one value at a time. It compiles everywhere and
// is the reference: every other layer performs the same IEEE operations lane by lane, so a kernel
// written against the layer interface gives the same bits on each.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// Complex numbers, `width` records side by side in one register. A kernel reads coefficient k of
// `width` records at once and writes it back the same way.
struct ScalarComplex {
  static constexpr std::size_t width = 1;
  using Reg = Complex;

  static Reg load(const Coefficients* const* records, std::size_t k) { return (*records[0])[k]; }
  static void store(Coefficients* const* records, std::size_t k, Reg v) { (*records[0])[k] = v; }
  // Coefficients k .. k + width - 1 of one record, one in each record's place: a run.
  static Reg load_run(const Coefficients& record, std::size_t k) { return record[k]; }
  static void store_run(Coefficients& record, std::size_t k, Reg v) { record[k] = v; }
  // Registers k = 0 .. width - 1 holding coefficient j + k of `width` records turned into runs:
  // afterwards register i holds record i's coefficients j .. j + width - 1. Only lanes move.
  static void transpose(Reg (&)[width]) {}
  // An f32 offset widened to f64, exactly.
  static Reg widen(const Vec2* offsets) {
    return {static_cast<double>(offsets[0].x), static_cast<double>(offsets[0].y)};
  }
  // The offsets of the points (x[i], y[i]) from centres[i], record i's for i < width: each part
  // one f32 subtraction, then widened.
  static Reg widen_differences(const float* x, const float* y, const Vec2* centres) {
    return {static_cast<double>(x[0] - centres[0].x), static_cast<double>(y[0] - centres[0].y)};
  }
  // The offsets of the points *points[i] from `origin`, record i's for i < width: each part one
  // f32 subtraction, then widened.
  static Reg widen_offsets(const Vec2* const* points, Vec2 origin) {
    return {static_cast<double>(points[0]->x - origin.x),
            static_cast<double>(points[0]->y - origin.y)};
  }
  // 1 + 0i.
  static Reg one() { return {1.0, 0.0}; }
  // s in both parts.
  static Reg splat(double s) { return {s, s}; }
  static Reg add(Reg a, Reg b) { return {a.re + b.re, a.im + b.im}; }
  static Reg sub(Reg a, Reg b) { return {a.re - b.re, a.im - b.im}; }
  // Each part divided by the same part of d.
  static Reg div(Reg a, Reg d) { return {a.re / d.re, a.im / d.im}; }
  static Reg neg(Reg a) { return {-a.re, -a.im}; }
  // A real factor times a complex value: each part on its own.
  static Reg scale(double s, Reg a) { return {s * a.re, s * a.im}; }
  // Adds q to the real part only; the imaginary part keeps its bits (-0 included).
  static Reg add_real(Reg a, double q) { return {a.re + q, a.im}; }
  // scale and add_real with a factor of each record's own, s[i] and q[i] for record i.
  static Reg scale_each(const double* s, Reg a) { return scale(s[0], a); }
  static Reg add_reals(Reg a, const double* q) { return add_real(a, q[0]); }
  // (a + bi)(c + di) = (ac - bd) + (ad + bc)i.
  static Reg mul(Reg x, Reg y) { return {x.re * y.re - x.im * y.im, x.im * y.re + x.re * y.im}; }
  // (a + bi) / (c + di) = ((ac + bd) + (bc - ad)i) / n with n = norm(c + di): this is the pair
  // (ac + bd, bc - ad), to be divided by n. Taken apart, quotients by one divisor share it.
  static Reg numerator(Reg x, Reg y) {
    return {x.re * y.re + x.im * y.im, x.im * y.re - x.re * y.im};
  }
  // c^2 + d^2 in both parts.
  static Reg norm(Reg y) {
    const double n = y.re * y.re + y.im * y.im;
    return {n, n};
  }
  // Each part rounded to the nearest f32, out[2i] and out[2i + 1] for record i.
  static void round_to_f32(Reg v, float* out) {
    out[0] = nearest_f32(v.re);
    out[1] = nearest_f32(v.im);
  }

  // Both parts of record i rounded to f32 (as round_to_f32), the real part added to x[i] and the
  // imaginary part subtracted from y[i]: the conjugate, which is the gradient l2p adds.
  static void add_conjugates(Reg v, float* x, float* y) {
    x[0] = x[0] + nearest_f32(v.re);
    y[0] = y[0] - nearest_f32(v.im);
  }

  // Per part, all bits set where the part p of v is 0 or has low <= |p| <= high, else none (a NaN
  // part is never within); `both` and `all` combine and read such masks.
  static Reg within(Reg v, double low, double high) {
    const auto part = [&](double p) {
      const double m = p < 0.0 ? -p : p;
      const bool in = (m >= low && m <= high) || p == 0.0;
      return std::bit_cast<double>(in ? ~std::uint64_t{0} : std::uint64_t{0});
    };
    return {part(v.re), part(v.im)};
  }
  static Reg both(Reg a, Reg b) {
    const auto part = [](double x, double y) {
      return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) &
                                   std::bit_cast<std::uint64_t>(y));
    };
    return {part(a.re, b.re), part(a.im, b.im)};
  }
  static bool all(Reg mask) {
    return std::bit_cast<std::uint64_t>(mask.re) == ~std::uint64_t{0} &&
           std::bit_cast<std::uint64_t>(mask.im) == ~std::uint64_t{0};
  }

  // Rounds as the hardware does, but spelled out beyond the f32 range, where a plain conversion
  // is not defined by the language.
  static float nearest_f32(double v) {
    constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
    // Halfway between the largest f32 and 2^128: from there on the nearest f32 is infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (v >= overflow) return std::numeric_limits<float>::infinity();
    if (v <= -overflow) return -std::numeric_limits<float>::infinity();
    if (v > largest) return std::numeric_limits<float>::max();
    if (v < -largest) return -std::numeric_limits<float>::max();
    return static_cast<float>(v);
  }
};

struct ScalarF4 {
  float v[4];
};

// Four f32 lanes, as four floats. Masks select lanes; lanes are chosen, never combined
// arithmetically, so a kept lane keeps its bits.
struct ScalarLanes : TwoHalves<ScalarLanes, ScalarF4> {
  using Halves = TwoHalves<ScalarLanes, ScalarF4>;
  using Halves::add;
  using Halves::div;
  using Halves::mul;
  using Halves::softening_max;
  using Halves::splat_like;
  using Halves::sub;
  static constexpr bool wide = false;
  using F4 = ScalarF4;
  struct Mask {
    bool on[4];
  };

  static F4 splat(float s) { return {{s, s, s, s}}; }
  // s in lane 0, zeros elsewhere.
  static F4 first_only(float s) { return {{s, 0.0f, 0.0f, 0.0f}}; }
  static float first(F4 a) { return a.v[0]; }
  static F4 zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
  // Lanes 0 .. count-1 (count 1..4) of p; the others are 0 and p past count is not read.
  static F4 load_n(const float* p, std::size_t count) {
    F4 r = zero();
    for (std::size_t k = 0; k < count; ++k)
      r.v[k] = p[k];
    return r;
  }
  static void store_n(float* p, F4 a, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
      p[k] = a.v[k];
  }

  template <class Op>
  static F4 each(F4 a, F4 b, Op op) {
    return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1]), op(a.v[2], b.v[2]), op(a.v[3], b.v[3])}};
  }
  static F4 add(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return x + y; });
  }
  static F4 sub(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return x - y; });
  }
  static F4 mul(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return x * y; });
  }
  static F4 div(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return x / y; });
  }
  static F4 softening_max(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return ScalarLanes::max_num(x, y); });
  }
  // The single-value forms, for the pair law of one pair.
  static float add(float a, float b) { return a + b; }
  static float sub(float a, float b) { return a - b; }
  static float mul(float a, float b) { return a * b; }
  static float div(float a, float b) { return a / b; }
  // IEEE maxNum as the vector layers compute it: b where a < b or a is NaN, else a.
  static float max_num(float a, float b) { return a < b || a != a ? b : a; }
  // The pair law's divisor as written, maxNum, which the vector layers' plain maximum matches in
  // every quotient (see pair_force).
  static float softening_max(float a, float b) { return max_num(a, b); }
  static float splat_like(float, float s) { return s; }
  static F4 splat_like(F4, float s) { return splat(s); }

  // Lane 0 of `total` plus (minus) lane 0 of b; the other lanes of `total` stay.
  static F4 add_first(F4 total, F4 b) {
    total.v[0] = total.v[0] + b.v[0];
    return total;
  }
  static F4 sub_first(F4 total, F4 b) {
    total.v[0] = total.v[0] - b.v[0];
    return total;
  }
  // Lanes (a[I0], a[I1], b[I2], b[I3]).
  template <int I0, int I1, int I2, int I3>
  static F4 shuffle(F4 a, F4 b) {
    return {{a.v[I0], a.v[I1], b.v[I2], b.v[I3]}};
  }
  // Lane J in every lane.
  template <int J>
  static F4 lane(F4 a) {
    return splat(a.v[J]);
  }
  // The 4 x 4 matrix of the four vectors (vector k = row k) transposed: vector j becomes column j.
  static void transpose(F4& a, F4& b, F4& c, F4& d) {
    const F4 r[4] = {a, b, c, d};
    F4* out[4] = {&a, &b, &c, &d};
    for (int j = 0; j < 4; ++j)
      *out[j] = {{r[0].v[j], r[1].v[j], r[2].v[j], r[3].v[j]}};
  }
  // Lanes from .. to-1 set (0 <= from <= to <= 4).
  static Mask lanes(std::size_t from, std::size_t to) {
    Mask m{};
    for (std::size_t k = from; k < to; ++k)
      m.on[k] = true;
    return m;
  }
  static Mask lanes_below(std::size_t k) { return lanes(0, k); }
  // Lanes of `changed` where `mask` is set, lanes of `kept` elsewhere.
  static F4 blend(Mask mask, F4 changed, F4 kept) {
    F4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = mask.on[k] ? changed.v[k] : kept.v[k];
    return r;
  }

  // Four whole lanes at an address of any alignment, and back.
  static F4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static void store(float* p, F4 a) {
    for (int k = 0; k < 4; ++k)
      p[k] = a.v[k];
  }
  // Lanes (a0, b0, a1, b1) and (a2, b2, a3, b3).
  static F4 interleave_low(F4 a, F4 b) { return {{a.v[0], b.v[0], a.v[1], b.v[1]}}; }
  static F4 interleave_high(F4 a, F4 b) { return {{a.v[2], b.v[2], a.v[3], b.v[3]}}; }
  // Lane k's flag in bit k.
  static int bits(Mask m) { return m.on[0] | m.on[1] << 1 | m.on[2] << 2 | m.on[3] << 3; }
  // The lanes of `a` where `mask` is set, +0 elsewhere.
  static F4 masked(Mask mask, F4 a) { return blend(mask, a, zero()); }
  // Lanes (a[0], a[1], b[0], b[1]): two pairs of floats, such as two points, from anywhere.
  static F4 load_pairs(const float* a, const float* b) { return {{a[0], a[1], b[0], b[1]}}; }
  // Lanes (a, b, c, d).
  static F4 set(float a, float b, float c, float d) { return {{a, b, c, d}}; }

  template <class Test>
  static Mask compare(F4 a, F4 b, Test test) {
    return {
        {test(a.v[0], b.v[0]), test(a.v[1], b.v[1]), test(a.v[2], b.v[2]), test(a.v[3], b.v[3])}};
  }
  // The lanes where a < b (a > b, a >= b); a NaN lane is never set.
  static Mask less(F4 a, F4 b) {
    return compare(a, b, [](float x, float y) { return x < y; });
  }
  static Mask greater(F4 a, F4 b) {
    return compare(a, b, [](float x, float y) { return x > y; });
  }
  static Mask greater_equal(F4 a, F4 b) {
    return compare(a, b, [](float x, float y) { return x >= y; });
  }
  // a < b ? a : b and a > b ? a : b per lane: b where either is NaN, and b on a tie (+0 and -0
  // included). One step of a strict-comparison fold with b the running value.
  static F4 strict_min(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return x < y ? x : y; });
  }
  static F4 strict_max(F4 a, F4 b) {
    return each(a, b, [](float x, float y) { return x > y ? x : y; });
  }

  // Four 32-bit integer lanes, taken as unsigned: the right shift brings in zeros.
  struct I4 {
    std::uint32_t v[4];
  };
  static I4 splat_ints(std::uint32_t s) { return {{s, s, s, s}}; }
  static I4 set_ints(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return {{a, b, c, d}};
  }
  // The bits of each lane, unchanged.
  static I4 as_ints(F4 a) {
    return {{std::bit_cast<std::uint32_t>(a.v[0]), std::bit_cast<std::uint32_t>(a.v[1]),
             std::bit_cast<std::uint32_t>(a.v[2]), std::bit_cast<std::uint32_t>(a.v[3])}};
  }
  static F4 as_floats(I4 a) {
    return {{std::bit_cast<float>(a.v[0]), std::bit_cast<float>(a.v[1]),
             std::bit_cast<float>(a.v[2]), std::bit_cast<float>(a.v[3])}};
  }
  // All ones in the lanes of `mask`, zero elsewhere.
  static I4 mask_ints(Mask mask) {
    I4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = mask.on[k] ? ~std::uint32_t{0} : 0;
    return r;
  }
  // Each lane truncated toward zero to a signed 32-bit value, in two's complement. A lane outside
  // [-2^31, 2^31), NaN included, gives a value each layer picks (here the 128-bit layer's
  // 0x80000000): callers mask such lanes.
  static I4 truncate_ints(F4 a) {
    I4 r;
    for (int k = 0; k < 4; ++k) {
      const float x = a.v[k];
      r.v[k] = x >= -2147483648.0f && x < 2147483648.0f
                   ? static_cast<std::uint32_t>(static_cast<std::int32_t>(x))
                   : 0x80000000u;
    }
    return r;
  }
  template <class Op>
  static I4 each_int(I4 a, I4 b, Op op) {
    return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1]), op(a.v[2], b.v[2]), op(a.v[3], b.v[3])}};
  }
  // Modulo 2^32.
  static I4 add_ints(I4 a, I4 b) {
    return each_int(a, b, [](std::uint32_t x, std::uint32_t y) { return x + y; });
  }
  static I4 and_ints(I4 a, I4 b) {
    return each_int(a, b, [](std::uint32_t x, std::uint32_t y) { return x & y; });
  }
  static I4 or_ints(I4 a, I4 b) {
    return each_int(a, b, [](std::uint32_t x, std::uint32_t y) { return x | y; });
  }
  static I4 xor_ints(I4 a, I4 b) {
    return each_int(a, b, [](std::uint32_t x, std::uint32_t y) { return x ^ y; });
  }
  // Each lane shifted by N (0 < N < 32), zeros shifted in.
  template <int N>
  static I4 shift_left(I4 a) {
    return each_int(a, a, [](std::uint32_t x, std::uint32_t) { return x << N; });
  }
  template <int N>
  static I4 shift_right(I4 a) {
    return each_int(a, a, [](std::uint32_t x, std::uint32_t) { return x >> N; });
  }
  // Lanes (a0, b0, a1, b1) and (a2, b2, a3, b3).
  static I4 zip_low_ints(I4 a, I4 b) { return {{a.v[0], b.v[0], a.v[1], b.v[1]}}; }
  static I4 zip_high_ints(I4 a, I4 b) { return {{a.v[2], b.v[2], a.v[3], b.v[3]}}; }
  // transpose for integer vectors, by moving lanes alone.
  static void transpose_ints(I4& a, I4& b, I4& c, I4& d) {
    const I4 r[4] = {a, b, c, d};
    I4* out[4] = {&a, &b, &c, &d};
    for (int j = 0; j < 4; ++j)
      *out[j] = {{r[0].v[j], r[1].v[j], r[2].v[j], r[3].v[j]}};
  }
  // The four lanes' 16 bytes at an address of any alignment, into memory of any type.
  static void store_ints(void* p, I4 a) { std::memcpy(p, a.v, sizeof a.v); }
  // Lanes 0 and 1 to a, lanes 2 and 3 to b.
  static void store_pairs_ints(std::uint32_t* a, std::uint32_t* b, I4 v) {
    a[0] = v.v[0];
    a[1] = v.v[1];
    b[0] = v.v[2];
    b[1] = v.v[3];
  }
  // Lanes set in both masks.
  static Mask both(Mask a, Mask b) {
    return {{a.on[0] && b.on[0], a.on[1] && b.on[1], a.on[2] && b.on[2], a.on[3] && b.on[3]}};
  }

  // Lanes 0 .. count-1 (count 1..4) of p; the others are 0 and p past count is not read.
  static I4 load_n_ints(const std::uint32_t* p, std::size_t count) {
    I4 r{};
    for (std::size_t k = 0; k < count; ++k)
      r.v[k] = p[k];
    return r;
  }
  // Wrapping integer subtraction.
  static I4 sub_ints(I4 a, I4 b) {
    return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
  }
  template <int N>
  static I4 shift_right_signed(I4 a) {
    I4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = static_cast<std::uint32_t>(static_cast<std::int32_t>(a.v[k]) >> N);
    return r;
  }
  // Shifts of every lane by the same count, 0 to 32: a count of 32 clears every bit.
  static I4 shift_right_by(I4 a, std::uint32_t count) {
    I4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = static_cast<std::uint32_t>(std::uint64_t{a.v[k]} >> count);
    return r;
  }
  static I4 shift_left_by(I4 a, std::uint32_t count) {
    I4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = static_cast<std::uint32_t>(std::uint64_t{a.v[k]} << count);
    return r;
  }
  // Each lane as a signed integer converted to f32, rounded to nearest.
  static F4 to_floats(I4 a) {
    F4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = static_cast<float>(static_cast<std::int32_t>(a.v[k]));
    return r;
  }

  // Four f64 lanes, for arithmetic that f32 lanes would round too early.
  struct D4 {
    double v[4];
  };
  static D4 splat_d4(double s) { return {{s, s, s, s}}; }
  static D4 add(D4 a, D4 b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
  }
  static D4 sub(D4 a, D4 b) {
    return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
  }
  static D4 mul(D4 a, D4 b) {
    return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
  }
  // Every f32 lane as f64, and every integer lane read as signed as f64: both exact.
  static D4 widen(F4 a) {
    return {{static_cast<double>(a.v[0]), static_cast<double>(a.v[1]), static_cast<double>(a.v[2]),
             static_cast<double>(a.v[3])}};
  }
  static D4 widen_ints(I4 a) {
    D4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = static_cast<double>(static_cast<std::int32_t>(a.v[k]));
    return r;
  }
  // Every lane rounded to the nearest f32 (infinity beyond the range).
  static F4 narrow(D4 a) {
    F4 r;
    for (int k = 0; k < 4; ++k)
      r.v[k] = ScalarComplex::nearest_f32(a.v[k]);
    return r;
  }
  // Lane k of `first` and `second`: the two doubles `byte_offsets` lane k bytes past `table`.
  // The table is 16-byte aligned and the offsets are multiples of 16.
  static void gather_pairs(const double* table, I4 byte_offsets, D4& first, D4& second) {
    for (int k = 0; k < 4; ++k) {
      const double* pair = table + byte_offsets.v[k] / sizeof(double);
      first.v[k] = pair[0];
      second.v[k] = pair[1];
    }
  }

  static F4 log(F4 x) { return support::natural_log_lanes<ScalarLanes>(x); }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
