# Frames built and dispatched per second; a model request's round trip through the simulator.
blemeshd_add_bench(NAME gateway_frames_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_frames.cpp
  LIBS blemeshd_gateway blemeshd_gateway_testing)
blemeshd_add_bench(NAME gateway_roundtrip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gateway_roundtrip.cpp
  LIBS blemeshd_gateway blemeshd_gateway_testing meshgw_sim)
