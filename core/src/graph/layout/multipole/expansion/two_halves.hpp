#pragma once

// Eight f32 lanes for a layer whose registers hold four: lanes 0 .. 3 in `low` and 4 .. 7 in
// `high`, every operation the layer's own on each half. So a kernel written for eight lanes, two
// four-lane laws at once, runs on every layer without a fork on the width. A layer L with
// four-lane registers F4 derives from TwoHalves<L, F4> and names the arithmetic below with using
// declarations beside its own four-lane forms.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

template <class L, class F4>
struct TwoHalves {
  struct F8 {
    F4 low;
    F4 high;
  };
  static F8 join(F4 low, F4 high) { return {low, high}; }
  static F4 low(F8 v) { return v.low; }
  static F4 high(F8 v) { return v.high; }
  static F8 add(F8 a, F8 b) { return {L::add(a.low, b.low), L::add(a.high, b.high)}; }
  static F8 sub(F8 a, F8 b) { return {L::sub(a.low, b.low), L::sub(a.high, b.high)}; }
  static F8 mul(F8 a, F8 b) { return {L::mul(a.low, b.low), L::mul(a.high, b.high)}; }
  static F8 div(F8 a, F8 b) { return {L::div(a.low, b.low), L::div(a.high, b.high)}; }
  static F8 softening_max(F8 a, F8 b) {
    return {L::softening_max(a.low, b.low), L::softening_max(a.high, b.high)};
  }
  static F8 splat_like(F8, float s) { return {L::splat(s), L::splat(s)}; }
};

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
