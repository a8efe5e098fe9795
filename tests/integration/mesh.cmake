# Mesh bring-up of the real daemon (-m 1) against the gateway simulator.
if(TARGET meshgw_sim AND TARGET blemeshd_integration_support)
  blemeshd_add_test(NAME mesh_integration_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesh_bringup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mesh_stdout_test.cpp
    LIBS blemeshd_integration_support meshgw_sim)
  if(TARGET mesh_integration_tests)
    add_dependencies(mesh_integration_tests blemeshd meshgw-sim)
  endif()
endif()

# The gateway service going away under a running daemon, and procd bringing it back.
if(TARGET meshgw_sim AND TARGET blemeshd_integration_support)
  blemeshd_add_test(NAME gateway_loss_integration_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_loss_test.cpp
    LIBS blemeshd_integration_support)
  if(TARGET gateway_loss_integration_tests)
    add_dependencies(gateway_loss_integration_tests blemeshd meshgw-sim)
  endif()
endif()

# The package's own default configuration on the real daemon.
if(TARGET blemeshd_integration_support)
  blemeshd_add_test(NAME package_defaults_integration_tests LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_defaults_test.cpp
    LIBS blemeshd_integration_support)
  if(TARGET package_defaults_integration_tests)
    add_dependencies(package_defaults_integration_tests blemeshd)
  endif()
endif()
