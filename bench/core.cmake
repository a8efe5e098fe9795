# The daemon's own figures, through the real sockets and the real binary: round trips at the
# IoT manager's endpoint (immediate and queued) and memory after many requests.
if(TARGET blemeshd_integration_support)
  blemeshd_add_bench(NAME core_roundtrip_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_roundtrip.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support)
  blemeshd_add_bench(NAME core_rss_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_rss.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support)
endif()
