# The UCI host reader's fuzz target: a smoke run over the seed corpus in every build (held
# against libuci too when the build has it), and a libFuzzer binary when the compiler is clang.
add_library(uci_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/uci_targets.cpp)
target_link_libraries(uci_fuzz_targets PUBLIC blemeshd_uci)

blemeshd_add_test(NAME uci_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uci_fuzz_smoke.cpp
  LIBS uci_fuzz_targets fuzz_smoke_driver)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # libFuzzer steers by coverage, so the reader itself is built instrumented for it.
  get_target_property(uci_fuzz_sources blemeshd_uci SOURCES)
  list(TRANSFORM uci_fuzz_sources PREPEND ${CMAKE_SOURCE_DIR}/src/platform/uci/)
  add_library(uci_fuzz_instrumented STATIC ${uci_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/uci_targets.cpp)
  get_target_property(uci_fuzz_defs blemeshd_uci COMPILE_DEFINITIONS)
  get_target_property(uci_fuzz_libs blemeshd_uci LINK_LIBRARIES)
  get_target_property(uci_fuzz_incs blemeshd_uci INCLUDE_DIRECTORIES)
  if(uci_fuzz_defs)
    target_compile_definitions(uci_fuzz_instrumented PUBLIC ${uci_fuzz_defs})
  endif()
  if(uci_fuzz_incs)
    target_include_directories(uci_fuzz_instrumented PRIVATE ${uci_fuzz_incs})
  endif()
  target_link_libraries(uci_fuzz_instrumented PUBLIC ${uci_fuzz_libs})
  target_compile_options(uci_fuzz_instrumented PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(uci_host_fuzzer ${CMAKE_CURRENT_LIST_DIR}/uci_host_fuzzer.cpp)
  target_link_libraries(uci_host_fuzzer PRIVATE uci_fuzz_instrumented)
  target_compile_options(uci_host_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(uci_host_fuzzer PRIVATE -fsanitize=fuzzer)
endif()
