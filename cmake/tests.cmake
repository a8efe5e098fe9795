# One function registers every test, so nothing is built without being run.
#   blemeshd_add_test(NAME name LABEL unit|integration|fuzz-smoke SOURCES ... LIBS ... [CASES ...])
# With CASES, each named test of the executable runs in a process of its own (name_CASE), for
# tests that leave the process in a state no other test can start from.
function(blemeshd_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;CASES" ${ARGN})
  if(NOT BLEMESHD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} blemeshd_test_support GTest::gtest GTest::gmock)
  # Every run takes its tests in a fresh order, so a test that leans on another's leftovers
  # fails here rather than on someone else's machine. gtest prints the seed it drew; to repeat
  # an order, run with GTEST_RANDOM_SEED=<seed> in the environment (or --gtest_random_seed).
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(runs ${T_NAME})
  if(T_CASES)
    set(runs "")
    foreach(case ${T_CASES})
      add_test(NAME ${T_NAME}_${case} COMMAND ${T_NAME} --gtest_shuffle --gtest_filter=*.${case})
      list(APPEND runs ${T_NAME}_${case})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_shuffle)
  endif()
  set_tests_properties(${runs} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "BLEMESHD_BIN_DIR=${CMAKE_BINARY_DIR};BLEMESHD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
