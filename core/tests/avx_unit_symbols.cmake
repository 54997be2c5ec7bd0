# Fails when an AVX unit's object file (the engine's, the springs', the sort's coding kernels')
# defines external code. Their kernel tables are data, and any function they exported (a weak
# copy of an inline function, say) could be picked by the linker for the 128-bit path too and run
# AVX instructions on a processor without them.
string(REPLACE "|" ";" objects "${OBJECTS}")
list(FILTER objects INCLUDE REGEX "((engine|spring_kernels)_avx|point_codes_avx2)\\.cpp\\.o(bj)?$")
list(LENGTH objects count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "the AVX units' object files are not all among the library's objects")
endif()
execute_process(COMMAND "${NM}" --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${objects}")
endif()
string(REGEX MATCHALL "[^\n]* [TWi] [^\n]*" code "${symbols}")
if(code)
  list(JOIN code "\n" code)
  message(FATAL_ERROR "an AVX unit's object file exports code:\n${code}")
endif()
