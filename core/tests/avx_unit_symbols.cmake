# Fails when the 256-bit set's object file defines external code. Its kernel table is data, and
# any function it exported (a weak copy of an inline function, say) could be picked by the linker
# for the 128-bit or scalar path too and run AVX2 instructions on a processor without them.
string(REPLACE "|" ";" objects "${OBJECTS}")
list(FILTER objects INCLUDE REGEX "engine_avx2\\.cpp\\.o(bj)?$")
list(LENGTH objects count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the 256-bit set's object file is not among the library's objects")
endif()
execute_process(COMMAND "${NM}" --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${objects}")
endif()
string(REGEX MATCHALL "[^\n]* [TWi] [^\n]*" code "${symbols}")
if(code)
  list(JOIN code "\n" code)
  message(FATAL_ERROR "the 256-bit set's object file exports code:\n${code}")
endif()
