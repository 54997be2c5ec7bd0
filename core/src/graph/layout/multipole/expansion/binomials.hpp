#pragma once

#include <cstddef>

namespace quorvane::graph::layout::multipole::expansion {

// Binomial coefficients C(r, c) of rows 0..5, 0 above the diagonal, fixed at compile time: the
// rows the operators read.
struct BinomialRows {
  double c[6][6] = {};
};

constexpr BinomialRows make_binomial_rows() {
  BinomialRows b;
  for (std::size_t r = 0; r < 6; ++r) {
    b.c[r][0] = 1.0;
    for (std::size_t k = 1; k <= r; ++k)
      b.c[r][k] = b.c[r - 1][k - 1] + (k < r ? b.c[r - 1][k] : 0.0);
  }
  return b;
}

inline constexpr BinomialRows k_binomial = make_binomial_rows();

}  // namespace quorvane::graph::layout::multipole::expansion
