/*
 * Turns an out-of-range index and the sequence's length into an InternalError carrying the
 * caller's location.
 */
#include "error.hpp"

namespace quorvane {

void fail_index(std::size_t index, std::size_t size, SourceLocation where) {
  throw InternalError("index out of bounds: the len is " + std::to_string(size) +
                          " but the index is " + std::to_string(index),
                      where);
}

}  // namespace quorvane
