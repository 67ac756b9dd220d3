# One static library per folder under src/: every .cpp in the folder and its subfolders.
# DEPS are the agent libraries beneath it (public: their headers are part of its own);
# PRIVATE_DEPS are C libraries only its sources see.
function(tavelo_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tavelo_${name} STATIC ${srcs})
  target_include_directories(tavelo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavelo_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# One test executable per tests/ folder: every *_test.cpp in it and its subfolders.
# LABELS lets a folder mark its tests (for example "root" for namespace tests).
function(tavelo_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} tavelo_testutil GTest::gmock_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT 300)
endfunction()

# A parser of outside input: LLVMFuzzerTestOneInput. With TAVELO_FUZZ it is a libFuzzer
# binary; otherwise a ctest that replays the seed corpus in tests/fuzz/corpus/<name>.
function(tavelo_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(TAVELO_FUZZ)
    add_executable(fuzz_${name} ${name}_fuzz.cpp)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${name}_fuzz.cpp replay_main.cpp)
    add_test(NAME fuzz_replay.${name}
      COMMAND fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  # Shared test helpers, header-only (tests/<subsystem>/*.h).
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()
