# Runs the example once: cmake -DEXE=... -DWORK=dir -DEXPECT=code
# [-DOUTPUT=file] [-DMATCH=regex] [-DARGS=a|b|c] -P run_example.cmake
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/garbage.bin "this is plain text, not an image\n")
file(WRITE ${WORK}/empty.bin "")
string(REPLACE "|" ";" args "${ARGS}")
if(OUTPUT)
  file(REMOVE ${OUTPUT})
endif()

execute_process(COMMAND ${EXE} ${args} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("exit: ${status}\nstdout:\n${out}stderr:\n${err}")

if(NOT status STREQUAL "${EXPECT}")  # a crash gives a text such as "Segmentation fault"
  message(FATAL_ERROR "expected exit code ${EXPECT}, got '${status}'")
endif()
if(MATCH AND NOT out MATCHES "${MATCH}")
  message(FATAL_ERROR "standard output does not match '${MATCH}'")
endif()
if(EXPECT EQUAL 1 AND NOT err MATCHES "(^|\n)qjxl_example: error: [^\n]+\n$")
  message(FATAL_ERROR "expected one 'qjxl_example: error:' line at the end of standard error")
endif()
if(OUTPUT)
  file(GLOB leftovers "${OUTPUT}.tmp-*")
  if(leftovers)
    message(FATAL_ERROR "temporary files left behind: ${leftovers}")
  endif()
  if(EXPECT EQUAL 0 AND NOT EXISTS ${OUTPUT})
    message(FATAL_ERROR "${OUTPUT} was not written")
  elseif(NOT EXPECT EQUAL 0 AND EXISTS ${OUTPUT})
    message(FATAL_ERROR "a failed run left ${OUTPUT} behind")
  endif()
endif()
