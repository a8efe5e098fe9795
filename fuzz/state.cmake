# Fuzz targets for the reply merges and the history cache: a smoke run over the seed corpora
# in every build, and libFuzzer binaries when the compiler is clang.
add_library(state_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/state_targets.cpp)
target_link_libraries(state_fuzz_targets PUBLIC blemeshd_multiunit blemeshd_history)

blemeshd_add_test(NAME state_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_fuzz_smoke.cpp
  LIBS state_fuzz_targets fuzz_smoke_driver)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage must reach the merges and the cache code, not only the target.
  add_library(state_fuzz_instrumented STATIC ${CMAKE_SOURCE_DIR}/src/multiunit/merge.cpp
    ${CMAKE_SOURCE_DIR}/src/history/colour.cpp ${CMAKE_SOURCE_DIR}/src/history/history_cache.cpp
    ${CMAKE_SOURCE_DIR}/src/history/offline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_targets.cpp)
  target_link_libraries(state_fuzz_instrumented PUBLIC blemeshd_iot)
  target_compile_options(state_fuzz_instrumented PRIVATE -fsanitize=fuzzer-no-link)
  foreach(target merge history)
    add_executable(state_${target}_fuzzer ${CMAKE_CURRENT_LIST_DIR}/state_${target}_fuzzer.cpp)
    target_link_libraries(state_${target}_fuzzer PRIVATE state_fuzz_instrumented)
    target_compile_options(state_${target}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(state_${target}_fuzzer PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
