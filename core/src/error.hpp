#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <utility>

namespace quorvane {

// The one exception type for broken invariants inside the library: an index outside a sequence,
// a failed internal assertion. Input errors never use it; they come back as error texts.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string description,
                         std::source_location where = std::source_location::current())
      : description_(std::move(description)), where_(where) {}

  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const noexcept { return description_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string description_;
  std::source_location where_;
};

// Throws the internal error; `where` defaults to the caller's location.
[[noreturn]] inline void fail(std::string description,
                              std::source_location where = std::source_location::current()) {
  throw InternalError(std::move(description), where);
}

// Throws the internal error with `text` (an "assertion failed: ..." text) unless `condition`.
inline void check(bool condition, const char* text,
                  std::source_location where = std::source_location::current()) {
  if (!condition) [[unlikely]]
    fail(text, where);
}

[[noreturn]] void fail_index(std::size_t index, std::size_t size, std::source_location where);

// Bounds-checked element access: an index outside the sequence is an internal error that names
// the caller's location, never undefined behaviour.
template <class Sequence>
decltype(auto) at(Sequence& sequence, std::size_t index,
                  std::source_location where = std::source_location::current()) {
  if (index >= sequence.size()) [[unlikely]]
    fail_index(index, sequence.size(), where);
  return sequence[index];
}

}  // namespace quorvane
