# The daemon's own figures, through the real sockets and the real binary: round trips at the
# IoT manager's endpoint (immediate and queued, beside the bare transport's floor) and memory
# after many requests.
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  # Not a benchmark of its own: the round trips run it in place of the daemon. Built in a
  # folder below, so that running every benchmark does not start it.
  add_executable(iotmsg_floor ${CMAKE_CURRENT_LIST_DIR}/iotmsg_floor.cpp)
  target_link_libraries(iotmsg_floor PRIVATE blemeshd_platform)
  set_target_properties(iotmsg_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/helpers)
  blemeshd_add_bench(NAME core_roundtrip_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_roundtrip.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support)
  add_dependencies(core_roundtrip_bench iotmsg_floor)
  add_dependencies(core_roundtrip_bench blemeshd meshgw-sim)
  blemeshd_add_bench(NAME core_rss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_rss.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support)
endif()
