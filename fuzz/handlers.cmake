# The request handlers' fuzz target: a smoke run over the seed corpus in every build.
add_library(handlers_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/handlers_targets.cpp)
target_link_libraries(handlers_fuzz_targets PUBLIC blemeshd_core)

blemeshd_add_test(NAME handlers_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handlers_fuzz_smoke.cpp
  LIBS handlers_fuzz_targets fuzz_smoke_driver)
