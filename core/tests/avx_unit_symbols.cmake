# Fails when the AVX engine's object file defines external code. Its engine table is data, and
# any function it exported (a weak copy of an inline function, say) could be picked by the
# linker for the 128-bit path too and run AVX instructions on a processor without them.
string(REPLACE "|" ";" objects "${OBJECTS}")
list(FILTER objects INCLUDE REGEX "engine_avx\\.cpp\\.o(bj)?$")
if(NOT objects)
  message(FATAL_ERROR "the AVX engine's object file is not among the library's objects")
endif()
execute_process(COMMAND "${NM}" --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${objects}")
endif()
string(REGEX MATCHALL "[^\n]* [TWi] [^\n]*" code "${symbols}")
if(code)
  list(JOIN code "\n" code)
  message(FATAL_ERROR "the AVX engine's object file exports code:\n${code}")
endif()
