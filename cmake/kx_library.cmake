# kx_library(<name> <folder>): one static library made of every source file
# under src/lib/<folder>, with include paths rooted at src/lib.
function(kx_library name folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/lib/${folder}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# kx_test(<name> <folder> <libs...>): one GoogleTest executable made of every
# test source under tests/<folder>, registered with CTest. Sources under a
# peers/ sub-folder belong to suites that start real peers once per process
# (kx_peer_suite), not to this executable.
function(kx_test name folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/peers/")
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  kx_test_pch(${name})
  kx_gtest_suites(${name})
endfunction()

# kx_test_pch(<target>): GoogleTest's header precompiled once for the
# target, where no compiler launcher is set (a clean build, as CI's is):
# parsing it is a third of what compiling a test source costs. ccache
# caches no compile that reads a precompiled header unless told to, and a
# cached build parses nothing anyway, so a build through a launcher reads
# the header as text.
function(kx_test_pch target)
  if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
  endif()
endfunction()

# kx_gtest_suites(<target>): one CTest entry per test suite of a GoogleTest
# executable, named "<target>.<suite>" and running that suite's cases in
# one process (--gtest_filter=<suite>.*): a sanitized test program costs
# most of a second of CPU to start and stop, more than most cases take. The
# suites are listed after each link (kx_gtest_suites.cmake), so a new test
# or suite needs no change here. Every case of a suite shares its process:
# a case leaves nothing behind (files, environment, global settings) that
# the next one could meet. GoogleTest names each failed case in the
# entry's output; an entry whose cases all skipped shows as skipped. An
# entry's time-out is 120 s a case, 300 s at least (times
# KX_TEST_TIME_SCALE): what its cases had each when they ran alone.
function(kx_gtest_suites target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(list_file ${dir}/${target}_suites.txt)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D WORKDIR=${dir} -D OUT=${list_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/kx_gtest_suites.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  # GoogleTest's summary when no case passed and none failed: every one
  # skipped (a failed case adds its own list after this one).
  set(all_skipped [=[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$]=])
  file(GENERATE OUTPUT ${dir}/${target}_include.cmake CONTENT
"if(EXISTS \"${list_file}\")
  file(STRINGS \"${list_file}\" kx_lines)
  foreach(kx_line IN LISTS kx_lines)
    string(REGEX REPLACE \" .*\" \"\" kx_suite \"\${kx_line}\")
    set(kx_timeout 300)
    if(kx_line MATCHES \" ([0-9]+)$\")
      math(EXPR kx_timeout \"120 * \${CMAKE_MATCH_1}\")
      if(kx_timeout LESS 300)
        set(kx_timeout 300)
      endif()
    endif()
    math(EXPR kx_timeout \"\${kx_timeout} * ${KX_TEST_TIME_SCALE}\")
    add_test(\"${target}.\${kx_suite}\" \"$<TARGET_FILE:${target}>\" \"--gtest_filter=\${kx_suite}.*\")
    set_tests_properties(\"${target}.\${kx_suite}\" PROPERTIES WORKING_DIRECTORY \"${dir}\"
      TIMEOUT \${kx_timeout} ENVIRONMENT \"${KX_TEST_ENV}\" SKIP_REGULAR_EXPRESSION \"${all_skipped}\")
  endforeach()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${dir}/${target}_include.cmake)
endfunction()

# kx_library_files(<name> <folder> <files...>): one static library made of the
# listed sources of src/lib/<folder>, for a folder that holds two targets.
function(kx_library_files name folder)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/src/lib/${folder}/ OUTPUT_VARIABLE srcs)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# kx_check_sources(<folder> <files...>): fails the configuration when a
# source of src/lib/<folder> is not among the listed ones.
function(kx_check_sources folder)
  file(GLOB present CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src/lib/${folder}
       ${PROJECT_SOURCE_DIR}/src/lib/${folder}/*.cpp)
  list(REMOVE_ITEM present ${ARGN})
  if(present)
    message(FATAL_ERROR "src/lib/${folder}: sources in no target: ${present}")
  endif()
endfunction()

# kx_peer_suite(<name> <source> <libs...>): one GoogleTest executable that
# runs as a single CTest entry, so that the peers it starts in its suite
# set-up (servers, image tools) start once. It lives in a directory of its
# own under the test tree, where files it puts beside itself touch no other
# test.
function(kx_peer_suite name source)
  add_executable(${name}_test ${source})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  kx_test_pch(${name}_test)
  set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# kx_link_qemu_tools(<dir>): links Debian's qemu-nbd and qemu-img into
# <dir>/tool/qemu, where the qemu back end of a program in <dir> looks for
# them. Nothing when qemu-nbd is not installed.
function(kx_link_qemu_tools dir)
  find_program(KX_QEMU_NBD qemu-nbd)
  find_program(KX_QEMU_IMG qemu-img)
  if(KX_QEMU_NBD AND KX_QEMU_IMG)
    file(MAKE_DIRECTORY ${dir}/tool/qemu)
    file(CREATE_LINK ${KX_QEMU_NBD} ${dir}/tool/qemu/qemu-nbd SYMBOLIC)
    file(CREATE_LINK ${KX_QEMU_IMG} ${dir}/tool/qemu/qemu-img SYMBOLIC)
  endif()
endfunction()
