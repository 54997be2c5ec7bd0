#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "error.hpp"

namespace quorvane::testing {

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace quorvane::testing

// Expects `statement` to throw the internal error with exactly `text` as its description.
#define EXPECT_INTERNAL_ERROR(statement, text)                                 \
  do {                                                                         \
    try {                                                                      \
      statement;                                                               \
      ADD_FAILURE() << "expected an internal error: " << (text);               \
    } catch (const ::quorvane::InternalError& error) {                         \
      EXPECT_EQ(error.description(), std::string(text));                       \
    }                                                                          \
  } while (false)

// Expects `statement` to throw the internal error, whatever its description.
#define EXPECT_ANY_INTERNAL_ERROR(statement) \
  EXPECT_THROW(statement, ::quorvane::InternalError)
