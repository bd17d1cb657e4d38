# Runs scdoc on INPUT into OUTPUT, with @VERSION@ in the page replaced.
# A script run with -P starts with old policies, under which "@VERSION@"
# below would itself be expanded (CMP0053) and nothing replaced.
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
