blemeshd_add_integration_test(NAME core_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  RUNS blemeshd)

blemeshd_add_integration_test(NAME ctl_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctl_test.cpp
  RUNS blemeshd blemesh-ctl)

# Sandbox boundaries: stand-in commands by full path, endpoints another daemon serves.
blemeshd_add_integration_test(NAME sandbox_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cpp
  LIBS blemeshd_bus
  RUNS blemeshd meshgw-sim)
