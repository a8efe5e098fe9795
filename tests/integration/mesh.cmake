# Mesh bring-up of the real daemon (-m 1) against the gateway simulator.
blemeshd_add_test(NAME mesh_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesh_bringup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mesh_stdout_test.cpp
  LIBS blemeshd_integration_support meshgw_sim)
add_dependencies(mesh_integration_tests blemeshd meshgw-sim)

# The gateway service going away under a running daemon, and procd bringing it back.
blemeshd_add_test(NAME gateway_loss_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_loss_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(gateway_loss_integration_tests blemeshd meshgw-sim)

# The package's own default configuration on the real daemon.
blemeshd_add_test(NAME package_defaults_integration_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_defaults_test.cpp
  LIBS blemeshd_integration_support)
add_dependencies(package_defaults_integration_tests blemeshd)
