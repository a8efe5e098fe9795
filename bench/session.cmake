# Encrypted framing each way, and what one handshake costs.
blemeshd_add_bench(NAME session_frames_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_frames.cpp
  LIBS blemeshd_gateway blemeshd_gateway_testing)
blemeshd_add_bench(NAME session_handshake_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_handshake.cpp
  LIBS blemeshd_gateway blemeshd_gateway_testing meshgw_sim)
