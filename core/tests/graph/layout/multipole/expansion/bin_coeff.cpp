/*
 * Fills a square row-major table, each row from the one before; value() fails its checks until
 * reset() has run.
 */
#include "graph/layout/multipole/expansion/bin_coeff.hpp"

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {

BinCoeff BinCoeff::create(std::size_t order) {
  BinCoeff result;
  result.reset(order);
  return result;
}

void BinCoeff::reset(std::size_t order) {
  row_length = order + 1;
  // Overwrites old entries too; the loops below never write above the diagonal, so its zeros come
  // from here.
  table.assign(row_length * row_length, 0.0);
  auto entry = [&](std::size_t r, std::size_t c) -> double& {
    return at(table, r * row_length + c);
  };
  for (std::size_t r = 0; r <= order; ++r) {
    entry(r, 0) = 1.0;
    entry(r, r) = 1.0;
  }
  // Rows 0 and 1 are all edge ones; entry (2, 1) becomes 1 + 1 = 2.
  for (std::size_t r = 2; r <= order; ++r)
    for (std::size_t c = 1; c < r; ++c)
      entry(r, c) = entry(r - 1, c - 1) + entry(r - 1, c);
}

double BinCoeff::value(std::size_t row, std::size_t col) const {
  // A column past the row would silently read the next row's entry.
  check(col < row_length, "assertion failed: col < row_length");
  // Must follow the column check, which stops a row_length of 0 before this division.
  check(row < table.size() / row_length, "assertion failed: row < row_count");
  return at(table, row * row_length + col);
}

}  // namespace quorvane::graph::layout::multipole::expansion
