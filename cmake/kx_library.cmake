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
  math(EXPR timeout "120 * ${KX_TEST_TIME_SCALE}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${KX_TEST_ENV}")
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
