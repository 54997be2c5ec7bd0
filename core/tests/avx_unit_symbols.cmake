# Fails when the object file of a 256-bit unit (UNIT, a source file name: the library's engine
# unit, or the tests' operators unit) defines external code. Its table is data, and any function it
# exported (a weak copy of an inline function, say) could be picked by the linker for the 128-bit
# or scalar path too and run AVX2 instructions on a processor without them.
string(REPLACE "|" ";" objects "${OBJECTS}")
string(REPLACE "." "\\." unit_pattern "${UNIT}")
list(FILTER objects INCLUDE REGEX "/${unit_pattern}\\.o(bj)?$")
list(LENGTH objects count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the object file of ${UNIT} is not among the target's objects")
endif()
execute_process(COMMAND "${NM}" --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${objects}")
endif()
string(REGEX MATCHALL "[^\n]* [TWi] [^\n]*" code "${symbols}")
if(code)
  list(JOIN code "\n" code)
  message(FATAL_ERROR "the object file of ${UNIT} exports code:\n${code}")
endif()
