# The daemon working on its own with the mesh up: polls at the real period and over many
# polls, and a full scan with a link.
if(BLEMESHD_TESTS) # the integration harness is built with the tests
  foreach(bench polling scan)
    blemeshd_add_bench(NAME ${bench}_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp
      LIBS blemeshd_integration_support)
    add_dependencies(${bench}_bench blemeshd meshgw-sim)
  endforeach()
endif()
