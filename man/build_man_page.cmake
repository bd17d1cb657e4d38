# Runs scdoc on INPUT into OUTPUT, with @VERSION@ in the page replaced.
# A script run with -P starts with old policies, under which "@VERSION@"
# below would itself be expanded (CMP0053) and nothing replaced.
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
# scdoc passes a line that starts with . or ' through, and roff takes it for
# a request: the line would vanish from the page.
string(REGEX MATCH "(^|\n)[\t ]*[.'][^\n]*" roff_request "${text}")
if(roff_request)
  string(STRIP "${roff_request}" roff_request)
  message(FATAL_ERROR "${INPUT}: a line starts with . or ' and would be read as a roff request: ${roff_request}")
endif()
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
