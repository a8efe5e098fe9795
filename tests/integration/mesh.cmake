# Mesh bring-up of the real daemon (-m 1) against the gateway simulator.
blemeshd_add_integration_test(NAME mesh_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesh_bringup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mesh_stdout_test.cpp
  LIBS meshgw_sim
  RUNS blemeshd meshgw-sim)

# The gateway service going away under a running daemon, and procd bringing it back.
blemeshd_add_integration_test(NAME gateway_loss_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_loss_test.cpp
  RUNS blemeshd meshgw-sim)

# The package's own default configuration on the real daemon.
blemeshd_add_integration_test(NAME package_defaults_integration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_defaults_test.cpp
  RUNS blemeshd)
