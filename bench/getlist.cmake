# getlist from the cache through the real daemon, beside the immediate-reply floor and json-c's
# bare parse and serialise of the same text.
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  blemeshd_add_bench(NAME getlist_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/getlist_cache.cpp ${CMAKE_CURRENT_LIST_DIR}/core_peer.cpp
    LIBS blemeshd_integration_support)
endif()
