# The record path's fuzz target (the message loop's filter, the queue and the worker with the
# handlers): a smoke run over the seed corpus in every build.
add_library(core_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/core_targets.cpp)
target_link_libraries(core_fuzz_targets PUBLIC blemeshd_core)

blemeshd_add_test(NAME core_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_fuzz_smoke.cpp
  LIBS core_fuzz_targets fuzz_smoke_driver)
