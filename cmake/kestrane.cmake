# kestrane_package(<target> SOURCES ... [DEPS ...] [TEST_SOURCES ...] [TEST_DEPS ...])
#   One static library per package, with its unit test beside it.
function(kestrane_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_TEST_SOURCES)
    add_executable(${name}_test ${ARG_TEST_SOURCES})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-bin)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# kestrane_program(<program> SOURCES ... DEPS ...)
#   A deliverable program in build/bin, with mimalloc as its allocator.
function(kestrane_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # --no-as-needed keeps libmimalloc loaded so that it replaces malloc and free
  # even though the program calls none of its functions by name.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} -Wl,--no-as-needed mimalloc -Wl,--as-needed)
endfunction()

# kestrane_bench(<target> SOURCES ... DEPS ...)
#   A benchmark program in build/bench-bin; `make bench` runs every one of them.
function(kestrane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench-bin)
endfunction()

# kestrane_fuzz(<target> SOURCES ... DEPS ...)
#   A fuzz target: SOURCES define LLVMFuzzerTestOneInput, and the folder's
#   corpus/ holds its seed inputs. The plain build links the target with a
#   replay driver and registers one test that runs every corpus file through it,
#   so a reproducer that once crashed keeps being checked.
function(kestrane_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-bin)
  add_test(NAME fuzz_replay.${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
endfunction()
