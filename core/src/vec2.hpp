#pragma once

namespace quorvane {

// A point or vector of the plane in f32. Every operator is one f32 operation per component, so
// an expression written with them keeps the grouping it is written in.
struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;

  friend constexpr Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Vec2 operator*(float s, Vec2 v) { return {s * v.x, s * v.y}; }
  friend constexpr Vec2 operator*(Vec2 v, float s) { return {v.x * s, v.y * s}; }
  friend constexpr Vec2 operator/(Vec2 v, float s) { return {v.x / s, v.y / s}; }
  constexpr Vec2& operator+=(Vec2 o) {
    x += o.x;
    y += o.y;
    return *this;
  }
  constexpr Vec2& operator-=(Vec2 o) {
    x -= o.x;
    y -= o.y;
    return *this;
  }
  friend constexpr bool operator==(Vec2, Vec2) = default;
};

// IEEE maxNum: the larger operand, where a NaN operand yields the other one.
constexpr float max_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

constexpr float min_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

}  // namespace quorvane
