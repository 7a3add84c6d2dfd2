# Run after a GoogleTest executable is linked (cmake -P, see kx_test):
# writes the names of its test suites, one a line, to OUT, for the CTest
# include file that makes one entry per suite. EXE is the executable,
# WORKDIR where it runs. A program that cannot list its tests fails the
# build, as it would fail every one of its entries.
execute_process(COMMAND ${EXE} --gtest_list_tests
                WORKING_DIRECTORY ${WORKDIR}
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests: ${status}\n${listing}${errors}")
endif()
# A suite's line is its name and a dot, with "  # TypeParam = ..." after
# it for a typed suite; its cases follow, indented. Written: each suite's
# name and the number of its cases, one suite a line. Only the start of
# each line is matched: the rest (parameters' values) may hold anything.
string(REGEX MATCHALL "\n([A-Za-z_][A-Za-z0-9_/]*\\.|  )" starts "\n${listing}")
set(suites "")
set(suite "")
foreach(start IN LISTS starts)
  if(start STREQUAL "\n  ")
    math(EXPR cases "${cases} + 1")
  else()
    if(NOT suite STREQUAL "")
      string(APPEND suites "${suite} ${cases}\n")
    endif()
    string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${start}")
    set(cases 0)
  endif()
endforeach()
if(NOT suite STREQUAL "")
  string(APPEND suites "${suite} ${cases}\n")
endif()
# Written only when it changed, so that CTest's view is not rebuilt for
# nothing.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL suites)
  file(WRITE ${OUT} "${suites}")
endif()
