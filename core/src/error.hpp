#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quorvane {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where a call was made, filled in at the call site as std::source_location is, for C++ libraries
// that lack it (LLVM's before version 16).
struct SourceLocation {
  static constexpr SourceLocation current(const char* caller_file = __builtin_FILE(),
                                          unsigned caller_line = __builtin_LINE(),
                                          unsigned caller_column = __builtin_COLUMN()) {
    return {caller_file, caller_line, caller_column};
  }
  constexpr const char* file_name() const { return file; }
  constexpr unsigned line() const { return line_number; }
  constexpr unsigned column() const { return column_number; }

  const char* file;
  unsigned line_number;
  unsigned column_number;
};
#endif

// The one exception type for broken invariants inside the library: an index outside a sequence,
// a failed internal assertion. Input errors never use it; they come back as error texts.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string description, SourceLocation where = SourceLocation::current())
      : description_(std::move(description)), where_(where) {}

  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const noexcept { return description_; }
  const SourceLocation& where() const noexcept { return where_; }

 private:
  std::string description_;
  SourceLocation where_;
};

// Throws the internal error; `where` defaults to the caller's location.
[[noreturn]] inline void fail(std::string description,
                              SourceLocation where = SourceLocation::current()) {
  throw InternalError(std::move(description), where);
}

// Throws the internal error with `text` (an "assertion failed: ..." text) unless `condition`.
inline void check(bool condition, const char* text,
                  SourceLocation where = SourceLocation::current()) {
  if (!condition) [[unlikely]]
    fail(text, where);
}

[[noreturn]] void fail_index(std::size_t index, std::size_t size, SourceLocation where);

// Bounds-checked element access: an index outside the sequence is an internal error that names
// the caller's location, never undefined behaviour.
template <class Sequence>
decltype(auto) at(Sequence& sequence, std::size_t index,
                  SourceLocation where = SourceLocation::current()) {
  if (index >= sequence.size()) [[unlikely]]
    fail_index(index, sequence.size(), where);
  return sequence[index];
}

}  // namespace quorvane
