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
# it for a typed suite; its cases follow, indented.
string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_/]*\\." lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n?(.*)\\.$" "\\1" suite "${line}")
  string(APPEND suites "${suite}\n")
endforeach()
# Written only when it changed, so that CTest's view is not rebuilt for
# nothing.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL suites)
  file(WRITE ${OUT} "${suites}")
endif()
