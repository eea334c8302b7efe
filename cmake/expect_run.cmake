# Runs one program and checks how it ended, for tests that expect a failure:
#   cmake -DORVA_EMULATOR=... -DORVA_PROGRAM=... -DORVA_ARGS=a|b|c
#         -DORVA_EXPECT_RC=<exit code> -DORVA_EXPECT_OUTPUT=<regex> -P expect_run.cmake
# Fails unless the exit code is the one expected and the output (stdout and
# stderr together) matches the regular expression.
string(REPLACE "|" ";" args "${ORVA_ARGS}")
execute_process(COMMAND ${ORVA_EMULATOR} ${ORVA_PROGRAM} ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT rc STREQUAL "${ORVA_EXPECT_RC}")
  message(FATAL_ERROR "expected exit code ${ORVA_EXPECT_RC}, got ${rc}")
endif()
if(NOT output MATCHES "${ORVA_EXPECT_OUTPUT}")
  message(FATAL_ERROR "expected the output to match: ${ORVA_EXPECT_OUTPUT}")
endif()
message("exit code ${rc} and output as expected")
