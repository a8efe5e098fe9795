# The record path's fuzz target (the message loop's filter, the queue and the worker with the
# handlers): a smoke run over the seed corpus in every build.
add_library(core_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/core_targets.cpp)
target_link_libraries(core_fuzz_targets PUBLIC blemeshd_core blemeshd_core_testing)

blemeshd_add_test(NAME core_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_fuzz_smoke.cpp
  LIBS core_fuzz_targets fuzz_smoke_driver)

if(BLEMESHD_FUZZ)
  # The whole daemon is instrumented in a fuzz build, so coverage reaches past the target.
  add_executable(core_record_fuzzer ${CMAKE_CURRENT_LIST_DIR}/core_record_fuzzer.cpp)
  target_link_libraries(core_record_fuzzer PRIVATE core_fuzz_targets)
  target_compile_options(core_record_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(core_record_fuzzer PRIVATE -fsanitize=fuzzer)
endif()
