# Runs PROGRAM on the *.json files of DIR in name order and compares its
# standard output with the file EXPECTED; fails on any difference or a non-zero
# exit status.
file(GLOB files ${DIR}/*.json)
list(SORT files)
execute_process(COMMAND ${PROGRAM} ${files}
                OUTPUT_VARIABLE actual
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}\n--- got:\n${actual}--- expected:\n${expected}")
endif()
