# The local signalling server (library, tavro-signal-dev) and its tests.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/signal_dev ${CMAKE_CURRENT_BINARY_DIR}/signal_dev)
