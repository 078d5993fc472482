# Runs PROGRAM with INPUT on standard input and compares its standard output
# with the file EXPECTED, in which @VAR@ stands for the value of -DVAR=...;
# fails on any difference or a non-zero exit status.
execute_process(COMMAND ${PROGRAM}
                INPUT_FILE ${INPUT}
                OUTPUT_VARIABLE actual
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
file(READ ${EXPECTED} expected)
string(CONFIGURE "${expected}" expected @ONLY)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}\n--- got:\n${actual}--- expected:\n${expected}")
endif()
