# Checks the dynamic symbol table of the shared library against a list of
# demangled signatures: the same set, nothing missing and nothing more. Also
# checks that names without a parameter list are exported undecorated, that
# the others are decorated, and that the globals are data.
#
#   cmake -DLIBRARY=<libdidedad.so> -DEXPECTED=<list> [-DNM=nm] [-DCXXFILT=c++filt]
#         -DDATA="jxl_worker_inst;jxl_worker_info" -P check_symbols.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_symbols.cmake: -D${var}=... is required")
  endif()
endforeach()
if(NOT NM)
  set(NM nm)
endif()
if(NOT CXXFILT)
  set(CXXFILT c++filt)
endif()

# The same signature under libstdc++ and libc++, and under demanglers that
# write "> >" or ">>".
function(normalise out in)
  string(REPLACE "std::__cxx11::" "std::" s "${in}")
  string(REPLACE "std::__1::" "std::" s "${s}")
  string(REPLACE "> >" ">>" s "${s}")
  string(REPLACE "> >" ">>" s "${s}")
  string(STRIP "${s}" s)
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

# Symbols that the linker itself defines in some toolchains; not the project's.
set(linker_symbols _init _fini _edata _end __bss_start __end__ _etext)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed (${rc}): ${nm_err}")
endif()

string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(mangled)
set(types)
foreach(line IN LISTS nm_lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z?]) +([^ ]+)$")
    message(FATAL_ERROR "cannot read this line of nm's output: '${line}'")
  endif()
  set(type "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_2}")  # symbol version
  if(name IN_LIST linker_symbols)
    continue()
  endif()
  list(APPEND mangled "${name}")
  list(APPEND types "${type}")
endforeach()
list(LENGTH mangled count)
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no symbols at all")
endif()

# One demangled line per argument, in order.
execute_process(COMMAND "${CXXFILT}" ${mangled}
  RESULT_VARIABLE rc OUTPUT_VARIABLE filt_out ERROR_VARIABLE filt_err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CXXFILT} failed (${rc}): ${filt_err}")
endif()
string(REGEX REPLACE "\n$" "" filt_out "${filt_out}")
string(REPLACE "\n" ";" demangled "${filt_out}")
list(LENGTH demangled demangled_count)
if(NOT demangled_count EQUAL count)
  message(FATAL_ERROR "${CXXFILT} gave ${demangled_count} names for ${count} symbols")
endif()

set(failures)
set(actual)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET mangled ${i} name)
  list(GET types ${i} type)
  list(GET demangled ${i} signature)
  normalise(signature "${signature}")
  if(signature IN_LIST actual)
    list(APPEND failures "exported twice: ${signature}")
  endif()
  list(APPEND actual "${signature}")

  # A parameter list in the demangled name means a decorated (C++) name.
  string(FIND "${signature}" "(" paren)
  string(REGEX MATCH "^_Z" decorated "${name}")
  if(paren EQUAL -1 AND decorated)
    list(APPEND failures "decorated but has no parameter list: ${name}")
  elseif(NOT paren EQUAL -1 AND NOT decorated)
    list(APPEND failures "not decorated: ${name}")
  endif()

  if(signature IN_LIST DATA)
    if(NOT type MATCHES "^[BDGS]$")
      list(APPEND failures "${signature} is not a data symbol (nm type ${type})")
    endif()
  elseif(NOT type STREQUAL "T")
    list(APPEND failures "${signature} is not a function in the text section (nm type ${type})")
  endif()
endforeach()

file(STRINGS "${EXPECTED}" expected_lines)
set(expected)
foreach(line IN LISTS expected_lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  normalise(line "${line}")
  list(APPEND expected "${line}")
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(unexpected ${actual})
list(REMOVE_ITEM unexpected ${expected})
foreach(s IN LISTS missing)
  list(APPEND failures "missing: ${s}")
endforeach()
foreach(s IN LISTS unexpected)
  list(APPEND failures "unexpected: ${s}")
endforeach()

list(LENGTH expected expected_count)
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "exported surface of ${LIBRARY} is wrong:\n  ${text}")
endif()
message(STATUS "${count} exported symbols, exactly the ${expected_count} expected")
