#pragma once

#include <cstddef>
#include <vector>

namespace quorvane::graph::layout::multipole::expansion {

// Binomial coefficients C(r, c) of rows 0..order, 0 above the diagonal, built at run time by
// Pascal's rule: a table for the tests to hold the library's compile-time rows (k_binomial)
// against.
struct BinCoeff {
  std::vector<double> table;
  std::size_t row_length = 0;

  static BinCoeff create(std::size_t order);
  // Refills the table for `order` in place, reusing its storage.
  void reset(std::size_t order);
  // Entry (row, col); an index beyond the table is an internal error.
  double value(std::size_t row, std::size_t col) const;
};

}  // namespace quorvane::graph::layout::multipole::expansion
