#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/expansion/kernel.hpp"
#include "graph/layout/multipole/expansion/two_halves.hpp"
#include "support/natural_log.hpp"
#include "vec2.hpp"

// The AArch64 layer: the scalar layer's operations on 128-bit NEON registers, lane by lane. Each
// arithmetic intrinsic is one IEEE operation (never a fused multiply-add or multiply-subtract,
// nor vmlaq/vmlsq, which the compiler may fuse), under the default rounding mode, without
// flushing subnormals. The two parts of a complex number are merged by moving lanes, never by
// arithmetic. Only the NEON translation unit includes this header.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// One complex number (re, im) per register.
struct NeonComplex {
  static constexpr std::size_t width = 1;
  using Reg = float64x2_t;

  static Reg load(const Coefficients* const* records, std::size_t k) {
    return vld1q_f64(&(*records[0])[k].re);
  }
  static void store(Coefficients* const* records, std::size_t k, Reg v) {
    vst1q_f64(&(*records[0])[k].re, v);
  }
  static Reg load_run(const Coefficients& record, std::size_t k) {
    return vld1q_f64(&record[k].re);
  }
  static void store_run(Coefficients& record, std::size_t k, Reg v) { vst1q_f64(&record[k].re, v); }
  static void transpose(Reg (&)[width]) {}
  static Reg widen(const Vec2* offsets) { return vcvt_f64_f32(vld1_f32(&offsets[0].x)); }
  static Reg widen_differences(const float* x, const float* y, const Vec2* centres) {
    return vcvt_f64_f32(vsub_f32(vld1_lane_f32(y, vld1_dup_f32(x), 1), vld1_f32(&centres[0].x)));
  }
  static Reg widen_offsets(const Vec2* const* points, Vec2 origin) {
    return vcvt_f64_f32(vsub_f32(vld1_f32(&points[0]->x), vld1_f32(&origin.x)));
  }
  static Reg one() { return vsetq_lane_f64(1.0, vdupq_n_f64(0.0), 0); }
  static Reg splat(double s) { return vdupq_n_f64(s); }
  static Reg add(Reg a, Reg b) { return vaddq_f64(a, b); }
  static Reg sub(Reg a, Reg b) { return vsubq_f64(a, b); }
  static Reg div(Reg a, Reg d) { return vdivq_f64(a, d); }
  static Reg neg(Reg a) { return vnegq_f64(a); }
  static Reg scale(double s, Reg a) { return vmulq_f64(vdupq_n_f64(s), a); }
  // One addition on the real lane; the imaginary lane is not touched.
  static Reg add_real(Reg a, double q) { return vsetq_lane_f64(vgetq_lane_f64(a, 0) + q, a, 0); }
  static Reg scale_each(const double* s, Reg a) { return scale(s[0], a); }
  static Reg add_reals(Reg a, const double* q) { return add_real(a, q[0]); }
  static Reg mul(Reg x, Reg y) {
    const Reg a = vmulq_f64(x, vdupq_laneq_f64(y, 0));                   // x.re y.re, x.im y.re
    const Reg b = vmulq_f64(vextq_f64(x, x, 1), vdupq_laneq_f64(y, 1));  // x.im y.im, x.re y.im
    return vcopyq_laneq_f64(vaddq_f64(a, b), 0, vsubq_f64(a, b), 0);
  }
  static Reg numerator(Reg x, Reg y) {
    const Reg a = vmulq_f64(x, vdupq_laneq_f64(y, 0));
    const Reg b = vmulq_f64(vextq_f64(x, x, 1), vdupq_laneq_f64(y, 1));
    return vcopyq_laneq_f64(vsubq_f64(a, b), 0, vaddq_f64(a, b), 0);
  }
  // The pairwise addition is the same single addition of the two squares, in both lanes.
  static Reg norm(Reg y) {
    const Reg squares = vmulq_f64(y, y);
    return vpaddq_f64(squares, squares);
  }
  static Reg within(Reg v, double low, double high) {
    const float64x2_t m = vabsq_f64(v);
    const uint64x2_t in =
        vandq_u64(vcgeq_f64(m, vdupq_n_f64(low)), vcleq_f64(m, vdupq_n_f64(high)));
    return vreinterpretq_f64_u64(vorrq_u64(in, vceqzq_f64(v)));
  }
  static Reg both(Reg a, Reg b) {
    return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
  }
  static bool all(Reg mask) { return vminvq_u32(vreinterpretq_u32_f64(mask)) == ~0u; }
  // One IEEE rounding of each part to nearest: beyond the f32 range that is infinity from
  // halfway past the largest f32 on (a tie rounds to the even 2^128), as the scalar layer spells
  // out.
  static void round_to_f32(Reg v, float* out) { vst1_f32(out, vcvt_f32_f64(v)); }
  static void add_conjugates(Reg v, float* x, float* y) {
    const float32x2_t rounded = vcvt_f32_f64(v);
    x[0] = x[0] + vget_lane_f32(rounded, 0);
    y[0] = y[0] - vget_lane_f32(rounded, 1);
  }
};

// Four f32 lanes per register; masks are registers of all-ones or all-zero lanes.
struct NeonLanes : TwoHalves<NeonLanes, float32x4_t> {
  using Halves = TwoHalves<NeonLanes, float32x4_t>;
  using Halves::add;
  using Halves::div;
  using Halves::mul;
  using Halves::softening_max;
  using Halves::splat_like;
  using Halves::sub;
  static constexpr bool wide = false;
  using F4 = float32x4_t;
  using Mask = uint32x4_t;

  static F4 splat(float s) { return vdupq_n_f32(s); }
  static F4 first_only(float s) { return vsetq_lane_f32(s, zero(), 0); }
  static float first(F4 a) { return vgetq_lane_f32(a, 0); }
  static F4 zero() { return vdupq_n_f32(0.0f); }
  // Loads and stores of exactly `count` floats; the lanes past `count` load as 0.
  static F4 load_n(const float* p, std::size_t count) {
    if (count == 4) return vld1q_f32(p);
    if (count == 1) return vld1q_lane_f32(p, zero(), 0);
    const float32x2_t low = vld1_f32(p);
    const float32x2_t high =
        count == 2 ? vdup_n_f32(0.0f) : vld1_lane_f32(p + 2, vdup_n_f32(0.0f), 0);
    return vcombine_f32(low, high);
  }
  static void store_n(float* p, F4 v, std::size_t count) {
    if (count == 4) {
      vst1q_f32(p, v);
      return;
    }
    if (count == 1) {
      vst1q_lane_f32(p, v, 0);
      return;
    }
    vst1_f32(p, vget_low_f32(v));
    if (count == 3) vst1q_lane_f32(p + 2, v, 2);
  }
  static F4 add(F4 a, F4 b) { return vaddq_f32(a, b); }
  static F4 sub(F4 a, F4 b) { return vsubq_f32(a, b); }
  static F4 mul(F4 a, F4 b) { return vmulq_f32(a, b); }
  static F4 div(F4 a, F4 b) { return vdivq_f32(a, b); }
  // The pair law's divisor max(|d|^2, s / 4) (a = |d|^2, b = s / 4; see pair_force) as IEEE
  // maxNum (FMAXNM), which is the scalar layer's max_num bit for bit unless both are NaN, and then
  // both give a NaN. A NaN operand yields the other, as there; both come out of arithmetic, so
  // neither is a signalling NaN (which FMAXNM would pass on). On zeros FMAXNM takes +0 over -0
  // where max_num keeps a on a tie, but a is a sum of two squares, never -0, so a tie of +0 and -0
  // gives +0 either way. The plain maximum (FMAX) passes a NaN on: a NaN |d|^2 (one NaN
  // coordinate, or both points at the same infinity) beside a number s / 4 would turn the other,
  // finite, force into NaN.
  static F4 softening_max(F4 a, F4 b) { return vmaxnmq_f32(a, b); }
  static F4 splat_like(F4, float s) { return splat(s); }
  // One addition (subtraction) on lane 0; the other lanes of `total` are not touched.
  static F4 add_first(F4 total, F4 b) {
    return vsetq_lane_f32(vgetq_lane_f32(total, 0) + vgetq_lane_f32(b, 0), total, 0);
  }
  static F4 sub_first(F4 total, F4 b) {
    return vsetq_lane_f32(vgetq_lane_f32(total, 0) - vgetq_lane_f32(b, 0), total, 0);
  }
  // The even or odd lanes of a and b, and the low or high halves, in one instruction; any other
  // choice lane by lane.
  template <int I0, int I1, int I2, int I3>
  static F4 shuffle(F4 a, F4 b) {
    if constexpr (I0 == 0 && I1 == 2 && I2 == 0 && I3 == 2) {
      return vuzp1q_f32(a, b);
    } else if constexpr (I0 == 1 && I1 == 3 && I2 == 1 && I3 == 3) {
      return vuzp2q_f32(a, b);
    } else if constexpr (I0 == 0 && I1 == 1 && I2 == 0 && I3 == 1) {
      return vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(a), vreinterpretq_f64_f32(b)));
    } else if constexpr (I0 == 2 && I1 == 3 && I2 == 2 && I3 == 3) {
      return vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(a), vreinterpretq_f64_f32(b)));
    } else {
      F4 r = vdupq_laneq_f32(a, I0);
      r = vcopyq_laneq_f32(r, 1, a, I1);
      r = vcopyq_laneq_f32(r, 2, b, I2);
      return vcopyq_laneq_f32(r, 3, b, I3);
    }
  }
  template <int J>
  static F4 lane(F4 a) {
    return vdupq_laneq_f32(a, J);
  }
  static void transpose(F4& a, F4& b, F4& c, F4& d) {
    // (a0 b0 a2 b2), (a1 b1 a3 b3), (c0 d0 c2 d2), (c1 d1 c3 d3), then their halves paired.
    const float64x2_t ab_even = vreinterpretq_f64_f32(vtrn1q_f32(a, b));
    const float64x2_t ab_odd = vreinterpretq_f64_f32(vtrn2q_f32(a, b));
    const float64x2_t cd_even = vreinterpretq_f64_f32(vtrn1q_f32(c, d));
    const float64x2_t cd_odd = vreinterpretq_f64_f32(vtrn2q_f32(c, d));
    a = vreinterpretq_f32_f64(vtrn1q_f64(ab_even, cd_even));
    b = vreinterpretq_f32_f64(vtrn1q_f64(ab_odd, cd_odd));
    c = vreinterpretq_f32_f64(vtrn2q_f64(ab_even, cd_even));
    d = vreinterpretq_f32_f64(vtrn2q_f64(ab_odd, cd_odd));
  }
  static Mask lanes(std::size_t from, std::size_t to) {
    return vbicq_u32(lanes_below(to), lanes_below(from));
  }
  static F4 blend(Mask mask, F4 changed, F4 kept) { return vbslq_f32(mask, changed, kept); }
  // Lanes 0 .. k-1 set.
  static Mask lanes_below(std::size_t k) {
    alignas(16) static constexpr std::uint32_t masks[5][4] = {
        {0, 0, 0, 0}, {~0u, 0, 0, 0}, {~0u, ~0u, 0, 0}, {~0u, ~0u, ~0u, 0}, {~0u, ~0u, ~0u, ~0u}};
    return vld1q_u32(masks[k]);
  }
  static F4 interleave_low(F4 a, F4 b) { return vzip1q_f32(a, b); }
  static F4 interleave_high(F4 a, F4 b) { return vzip2q_f32(a, b); }

  static F4 load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, F4 a) { vst1q_f32(p, a); }
  static Mask less(F4 a, F4 b) { return vcltq_f32(a, b); }
  static Mask greater(F4 a, F4 b) { return vcgtq_f32(a, b); }
  static Mask both(Mask a, Mask b) { return vandq_u32(a, b); }
  // Each lane's flag kept at its own weight, then summed across.
  static int bits(Mask m) {
    alignas(16) static constexpr std::uint32_t weights[4] = {1, 2, 4, 8};
    return static_cast<int>(vaddvq_u32(vandq_u32(m, vld1q_u32(weights))));
  }
  static F4 masked(Mask mask, F4 a) {
    return vreinterpretq_f32_u32(vandq_u32(mask, vreinterpretq_u32_f32(a)));
  }

  static F4 load_pairs(const float* a, const float* b) {
    return vcombine_f32(vld1_f32(a), vld1_f32(b));
  }
  static F4 set(float a, float b, float c, float d) {
    const float lanes[4] = {a, b, c, d};
    return vld1q_f32(lanes);
  }
  static Mask greater_equal(F4 a, F4 b) { return vcgeq_f32(a, b); }
  // A comparison and a select: FMIN and FMAX would pass a NaN on, and FMINNM and FMAXNM would
  // order -0 below +0, where the strict folds keep the running value.
  static F4 strict_min(F4 a, F4 b) { return vbslq_f32(vcltq_f32(a, b), a, b); }
  static F4 strict_max(F4 a, F4 b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }

  using I4 = uint32x4_t;
  static I4 splat_ints(std::uint32_t s) { return vdupq_n_u32(s); }
  static I4 set_ints(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    const std::uint32_t lanes[4] = {a, b, c, d};
    return vld1q_u32(lanes);
  }
  static I4 as_ints(F4 a) { return vreinterpretq_u32_f32(a); }
  static F4 as_floats(I4 a) { return vreinterpretq_f32_u32(a); }
  static I4 mask_ints(Mask mask) { return mask; }
  // FCVTZS: saturated outside the range, 0 for NaN.
  static I4 truncate_ints(F4 a) { return vreinterpretq_u32_s32(vcvtq_s32_f32(a)); }
  static I4 add_ints(I4 a, I4 b) { return vaddq_u32(a, b); }
  static I4 and_ints(I4 a, I4 b) { return vandq_u32(a, b); }
  static I4 or_ints(I4 a, I4 b) { return vorrq_u32(a, b); }
  static I4 xor_ints(I4 a, I4 b) { return veorq_u32(a, b); }
  template <int N>
  static I4 shift_left(I4 a) {
    return vshlq_n_u32(a, N);
  }

  static I4 load_n_ints(const std::uint32_t* p, std::size_t count) {
    if (count == 4) return vld1q_u32(p);
    if (count == 1) return vld1q_lane_u32(p, vdupq_n_u32(0), 0);
    const uint32x2_t low = vld1_u32(p);
    const uint32x2_t high = count == 2 ? vdup_n_u32(0) : vld1_lane_u32(p + 2, vdup_n_u32(0), 0);
    return vcombine_u32(low, high);
  }
  static I4 sub_ints(I4 a, I4 b) { return vsubq_u32(a, b); }
  template <int N>
  static I4 shift_right(I4 a) {
    return vshrq_n_u32(a, N);
  }
  static I4 zip_low_ints(I4 a, I4 b) { return vzip1q_u32(a, b); }
  static I4 zip_high_ints(I4 a, I4 b) { return vzip2q_u32(a, b); }
  static void transpose_ints(I4& a, I4& b, I4& c, I4& d) {
    const uint64x2_t ab_even = vreinterpretq_u64_u32(vtrn1q_u32(a, b));
    const uint64x2_t ab_odd = vreinterpretq_u64_u32(vtrn2q_u32(a, b));
    const uint64x2_t cd_even = vreinterpretq_u64_u32(vtrn1q_u32(c, d));
    const uint64x2_t cd_odd = vreinterpretq_u64_u32(vtrn2q_u32(c, d));
    a = vreinterpretq_u32_u64(vtrn1q_u64(ab_even, cd_even));
    b = vreinterpretq_u32_u64(vtrn1q_u64(ab_odd, cd_odd));
    c = vreinterpretq_u32_u64(vtrn2q_u64(ab_even, cd_even));
    d = vreinterpretq_u32_u64(vtrn2q_u64(ab_odd, cd_odd));
  }
  // Through memcpy, which may write into memory of any type (a store through uint32_t* may not).
  static void store_ints(void* p, I4 a) { std::memcpy(p, &a, sizeof a); }
  static void store_pairs_ints(std::uint32_t* a, std::uint32_t* b, I4 v) {
    vst1_u32(a, vget_low_u32(v));
    vst1_u32(b, vget_high_u32(v));
  }
  template <int N>
  static I4 shift_right_signed(I4 a) {
    return vreinterpretq_u32_s32(vshrq_n_s32(vreinterpretq_s32_u32(a), N));
  }
  // A shift by a negative count shifts right; by 32 either way, it clears every bit.
  static I4 shift_right_by(I4 a, std::uint32_t count) {
    return vshlq_u32(a, vdupq_n_s32(-static_cast<std::int32_t>(count)));
  }
  static I4 shift_left_by(I4 a, std::uint32_t count) {
    return vshlq_u32(a, vdupq_n_s32(static_cast<std::int32_t>(count)));
  }
  // Rounded to nearest: the conversion follows the default rounding mode.
  static F4 to_floats(I4 a) { return vcvtq_f32_s32(vreinterpretq_s32_u32(a)); }

  // Lanes 0 and 1 in `low`, 2 and 3 in `high`.
  struct D4 {
    float64x2_t low;
    float64x2_t high;
  };
  static D4 splat_d4(double s) { return {vdupq_n_f64(s), vdupq_n_f64(s)}; }
  static D4 add(D4 a, D4 b) { return {vaddq_f64(a.low, b.low), vaddq_f64(a.high, b.high)}; }
  static D4 sub(D4 a, D4 b) { return {vsubq_f64(a.low, b.low), vsubq_f64(a.high, b.high)}; }
  static D4 mul(D4 a, D4 b) { return {vmulq_f64(a.low, b.low), vmulq_f64(a.high, b.high)}; }
  static D4 widen(F4 a) { return {vcvt_f64_f32(vget_low_f32(a)), vcvt_high_f64_f32(a)}; }
  static D4 widen_ints(I4 a) {
    const int32x4_t s = vreinterpretq_s32_u32(a);
    return {vcvtq_f64_s64(vmovl_s32(vget_low_s32(s))), vcvtq_f64_s64(vmovl_high_s32(s))};
  }
  // Rounded to nearest, as the default rounding mode has it.
  static F4 narrow(D4 a) { return vcvt_high_f32_f64(vcvt_f32_f64(a.low), a.high); }
  static void gather_pairs(const double* table, I4 byte_offsets, D4& first, D4& second) {
    alignas(16) std::uint32_t offsets[4];
    vst1q_u32(offsets, byte_offsets);
    const auto entry = [&](int k) {
      return vld1q_f64(
          reinterpret_cast<const double*>(reinterpret_cast<const char*>(table) + offsets[k]));
    };
    const float64x2_t e0 = entry(0), e1 = entry(1), e2 = entry(2), e3 = entry(3);
    first = {vtrn1q_f64(e0, e1), vtrn1q_f64(e2, e3)};
    second = {vtrn2q_f64(e0, e1), vtrn2q_f64(e2, e3)};
  }

  static F4 log(F4 x) { return support::natural_log_lanes<NeonLanes>(x); }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
