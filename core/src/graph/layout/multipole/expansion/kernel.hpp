#pragma once

// The kernel headers (the instruction-set layers, the operators, the pair tiles, the traversal and
// the passes) define everything in an unnamed namespace, and only the engine translation units
// include them: each instruction set's unit, compiled with its own flags, gets a copy of its own
// that the linker can never hand to another unit. A function compiled for 256-bit registers must
// not stand in for the 128-bit one on a processor without them.

// The kernels run once per point, tree node or pair tile; inlined, their operands stay in
// registers instead of passing through the stack.
#define QUORVANE_KERNEL inline __attribute__((always_inline))
// The same for a lambda that a kernel calls, written after its parameter list.
#define QUORVANE_LAMBDA __attribute__((always_inline))

// Registers (__m128 and the like) are template arguments of the kernels; their alignment and
// aliasing attributes do not take part in the type, which is all the kernels need.
#pragma GCC diagnostic ignored "-Wignored-attributes"
