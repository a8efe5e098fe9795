# Light and power operations against the gateway simulator, and the daemon idle with the mesh up.
blemeshd_add_bench(NAME mesh_power_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesh_power.cpp
  LIBS blemeshd_mesh)
add_dependencies(mesh_power_bench meshgw-sim)
blemeshd_add_bench(NAME mesh_idle_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mesh_idle.cpp
  LIBS blemeshd_iot)
add_dependencies(mesh_idle_bench blemeshd meshgw-sim)
