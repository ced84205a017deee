# The per-viewer loss book behind the live's bit rate.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/abr.cpp)
tavro_test(abr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/abr_test.cpp DEPS tavro_rtc)
