# Helpers that give every subsystem the same shape of targets.
#
#   nb_subsystem(NAME DEPS ...)                           -> static library nb_NAME from every
#                                                           *.cc of the folder, one gtest binary
#                                                           per *_test.cc named NAME_<stem>
#                                                           (tcp/connection_test.cc ->
#                                                           tcp_connection_test)
#   nb_library(NAME SOURCES a.cc b.cc DEPS nb_base ...)   -> static library nb_NAME
#   nb_test(NAME SOURCES a_test.cc DEPS nb_NAME ...)      -> gtest binary, registered with ctest
#                                                           (label unit unless LABELS says)
#   nb_fuzz(NAME SOURCES f.cc DEPS ... CORPUS dir)        -> libFuzzer target (NB_FUZZ) or a
#                                                           corpus replay run by ctest
#   nb_bench(NAME SOURCES b.cc DEPS ...)                  -> Google Benchmark program

# The sanitizer pass of CI runs the tests labelled unit and fuzz; the target
# sanitizer_tests builds their programs and nothing else (not the agent, the
# end-to-end helpers or the benchmarks).
add_custom_target(sanitizer_tests)

set(NB_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

function(nb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(nb_${name} STATIC ${A_SOURCES})
  target_include_directories(nb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(nb_${name} PRIVATE ${NB_WARNINGS})
  target_link_libraries(nb_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

function(nb_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${NB_WARNINGS})
  target_compile_definitions(${name} PRIVATE NB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             NB_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
    add_dependencies(sanitizer_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${A_LABELS}"
                       DISCOVERY_TIMEOUT 60)
endfunction()

function(nb_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  if(NB_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} ${A_CORPUS})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz)
    add_dependencies(sanitizer_tests fuzz_${name})
  endif()
endfunction()

function(nb_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${A_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

function(nb_subsystem name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    return()  # a subsystem still without code
  endif()
  nb_library(${name} SOURCES ${sources} DEPS ${A_DEPS})
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    nb_test(${name}_${stem} SOURCES ${t} DEPS nb_${name} ${A_TEST_DEPS})
  endforeach()
endfunction()
