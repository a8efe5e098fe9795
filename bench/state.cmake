# Device state on the request path: a getlist answered from the history cache (parse, merge the
# configuration, serialise) by device count, and the cache updates of set and unlink.
blemeshd_add_bench(NAME state_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_cache.cpp
  LIBS blemeshd_config blemeshd_history)
