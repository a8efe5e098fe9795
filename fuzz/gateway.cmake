# The gateway client's fuzz targets: a standalone smoke run over the seed corpus in every
# build, and libFuzzer binaries when the compiler is clang.
add_library(gateway_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/gateway_targets.cpp)
target_link_libraries(gateway_fuzz_targets PUBLIC blemeshd_gateway blemeshd_gateway_testing)

blemeshd_add_test(NAME gateway_fuzz_smoke LABEL fuzz-smoke
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_fuzz_smoke.cpp
  LIBS gateway_fuzz_targets fuzz_smoke_driver)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # libFuzzer steers by coverage, so the client itself is built instrumented for it.
  # The same files as the client's own libraries, named once in src/gateway/CMakeLists.txt.
  set(gateway_fuzz_sources "")
  foreach(lib blemeshd_gateway blemeshd_gateway_testing)
    get_target_property(lib_sources ${lib} SOURCES)
    list(TRANSFORM lib_sources PREPEND ${CMAKE_SOURCE_DIR}/src/gateway/)
    list(APPEND gateway_fuzz_sources ${lib_sources})
  endforeach()
  add_library(gateway_fuzz_instrumented STATIC ${gateway_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/gateway_targets.cpp)
  target_link_libraries(gateway_fuzz_instrumented PUBLIC blemeshd_iot blemeshd::gwcrypto)
  target_compile_options(gateway_fuzz_instrumented PRIVATE -fsanitize=fuzzer-no-link)
  foreach(target frame model)
    add_executable(gateway_${target}_fuzzer ${CMAKE_CURRENT_LIST_DIR}/gateway_${target}_fuzzer.cpp)
    target_link_libraries(gateway_${target}_fuzzer PRIVATE gateway_fuzz_instrumented)
    target_compile_options(gateway_${target}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(gateway_${target}_fuzzer PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
