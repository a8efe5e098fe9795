blemeshd_add_test(NAME core_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(core_integration_tests blemeshd)

blemeshd_add_test(NAME ctl_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(ctl_integration_tests blemeshd blemesh-ctl)

# Sandbox boundaries: stand-in commands by full path, endpoints another daemon serves.
blemeshd_add_test(NAME sandbox_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cpp
  LIBS blemeshd_integration_support blemeshd_bus)
add_dependencies(sandbox_integration_tests blemeshd meshgw-sim)
