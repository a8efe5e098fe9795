# The request handlers' fuzz target: a smoke run over the seed corpus in every build.
add_library(handlers_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/handlers_targets.cpp)
target_link_libraries(handlers_fuzz_targets PUBLIC blemeshd_core)

blemeshd_add_test(NAME handlers_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handlers_fuzz_smoke.cpp
  LIBS handlers_fuzz_targets fuzz_smoke_driver)

if(BLEMESHD_FUZZ)
  # The whole daemon is instrumented in a fuzz build, so coverage reaches the handlers.
  add_executable(handlers_payload_fuzzer ${CMAKE_CURRENT_LIST_DIR}/handlers_payload_fuzzer.cpp)
  target_link_libraries(handlers_payload_fuzzer PRIVATE handlers_fuzz_targets)
  target_compile_options(handlers_payload_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(handlers_payload_fuzzer PRIVATE -fsanitize=fuzzer)
endif()
