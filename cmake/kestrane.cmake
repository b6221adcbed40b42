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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # --no-as-needed keeps libmimalloc loaded so that it replaces malloc and free
  # even though the program calls none of its functions by name. Under the
  # sanitizers the allocator must be AddressSanitizer's own.
  if(NOT (KESTRANE_SANITIZE OR KESTRANE_FUZZ))
    target_link_libraries(${name} PRIVATE -Wl,--no-as-needed mimalloc -Wl,--as-needed)
    # A program may tune the allocator it runs on (the service does).
    target_compile_definitions(${name} PRIVATE KESTRANE_MIMALLOC=1)
  endif()
endfunction()

# kestrane_bench(<target> SOURCES ... DEPS ... [MIMALLOC])
#   A benchmark program in build/bench-bin; `make bench` runs every one of them.
#   MIMALLOC links mimalloc in as the programs have it, for figures that
#   depend on the allocator.
function(kestrane_bench name)
  cmake_parse_arguments(ARG "MIMALLOC" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_MIMALLOC)
    target_link_libraries(${name} PRIVATE -Wl,--no-as-needed mimalloc -Wl,--as-needed)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench-bin)
endfunction()

# kestrane_fuzz(<target> SOURCES ... DEPS ...)
#   A fuzz target: SOURCES define LLVMFuzzerTestOneInput, and the folder's
#   corpus/ holds its seed inputs.
#   In the plain and the sanitizer builds the target is linked with a replay
#   driver and registers one test, fuzz_replay.<target> (label fuzz_replay),
#   that runs every corpus file through it, so a reproducer that once crashed
#   keeps being checked.
#   In the fuzz build (KESTRANE_FUZZ) it is linked with libFuzzer and the
#   coverage shim instead, joins the kestrane_fuzzers target, and registers
#   fuzz_run.<target> (label fuzz_run): fuzzing for $FUZZ_SECONDS seconds from
#   the corpus, new inputs kept in <build>/fuzz-work/<target>/corpus and a
#   crashing one in <build>/fuzz-work/<target>/.
function(kestrane_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(KESTRANE_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} kestrane_fuzz_engine)
    add_dependencies(kestrane_fuzzers ${name})
    add_test(NAME fuzz_run.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run_fuzzer.sh $<TARGET_FILE:${name}> ${corpus}
        ${PROJECT_BINARY_DIR}/fuzz-work/${name})
    set_tests_properties(fuzz_run.${name} PROPERTIES LABELS fuzz_run)
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz_replay)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-bin)
endfunction()

# The fuzz build's engine: libFuzzer from Debian's libclang-rt-14-dev (its
# main, its mutations and its comparison hooks) and the shim that turns g++'s
# basic-block calls into libFuzzer's coverage counters (fuzz/trace_pc.cpp).
if(KESTRANE_FUZZ)
  file(GLOB kestrane_libfuzzer_candidates
    /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  list(SORT kestrane_libfuzzer_candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET kestrane_libfuzzer_candidates 0 kestrane_libfuzzer_default)
  set(KESTRANE_LIBFUZZER ${kestrane_libfuzzer_default} CACHE FILEPATH "libFuzzer archive (with its main)")
  if(NOT EXISTS "${KESTRANE_LIBFUZZER}")
    message(FATAL_ERROR "libFuzzer not found: run scripts/install-deps fuzz, or set KESTRANE_LIBFUZZER")
  endif()
  add_library(kestrane_fuzz_engine STATIC ${PROJECT_SOURCE_DIR}/fuzz/trace_pc.cpp)
  # The shim must not trace itself.
  target_compile_options(kestrane_fuzz_engine PRIVATE -fno-sanitize-coverage=trace-pc,trace-cmp)
  # g++ calls __sanitizer_cov_trace_pc, which libFuzzer 14 defines only as a
  # stub that stops the process; the linker sends those calls to the shim.
  target_link_libraries(kestrane_fuzz_engine INTERFACE ${KESTRANE_LIBFUZZER} -Wl,--wrap=__sanitizer_cov_trace_pc)
  add_custom_target(kestrane_fuzzers)
endif()
