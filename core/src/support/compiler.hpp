#pragma once

// The few things standard C++ has no spelling for, each in the forms of GCC and Clang (which
// MinGW's compilers share) and of MSVC. Any other compiler gets code that is still correct: a
// hint it cannot take is dropped, a feature test answers no.

#if defined(_MSC_VER) && !defined(__clang__)

#if defined(_M_X64) || defined(_M_IX86)
#include <xmmintrin.h>
#elif defined(_M_ARM64)
#include <intrin.h>
#endif

// A function inlined into every caller; `inline` is part of the form.
#define QUORVANE_ALWAYS_INLINE __forceinline
// The same for a lambda, written after its parameter list. MSVC has no form there that every
// version of Visual Studio 2022 takes; the lambdas that carry it are small enough to be inlined
// anyway.
#define QUORVANE_LAMBDA_ALWAYS_INLINE
// A function never inlined.
#define QUORVANE_NOINLINE __declspec(noinline)
// Asks for the cache line at `address` ahead of its use, without waiting for it.
#if defined(_M_X64) || defined(_M_IX86)
#define QUORVANE_PREFETCH(address) \
  _mm_prefetch(static_cast<const char*>(static_cast<const void*>(address)), _MM_HINT_T0)
#elif defined(_M_ARM64)
#define QUORVANE_PREFETCH(address) __prefetch(address)
#else
#define QUORVANE_PREFETCH(address) static_cast<void>(address)
#endif
// SSE2 is part of x86-64; MSVC says so by the target alone, and for 32-bit x86 by the floating
// point model it was asked for.
#if defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QUORVANE_SSE2 1
#endif

#elif defined(__GNUC__)

#define QUORVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#define QUORVANE_LAMBDA_ALWAYS_INLINE __attribute__((always_inline))
#define QUORVANE_NOINLINE __attribute__((noinline))
#define QUORVANE_PREFETCH(address) __builtin_prefetch(address)
#if defined(__SSE2__)
#define QUORVANE_SSE2 1
#endif

#else

#define QUORVANE_ALWAYS_INLINE inline
#define QUORVANE_LAMBDA_ALWAYS_INLINE
#define QUORVANE_NOINLINE
#define QUORVANE_PREFETCH(address) static_cast<void>(address)

#endif

// QUORVANE_SSE2, where defined, says the compiler targets SSE2 and takes its intrinsics
// (<emmintrin.h>). AVX and AVX2 need no such twin: GCC, Clang and MSVC all define __AVX__ and
// __AVX2__ in a unit compiled for them.
