# The mux's LAN cases run in a network namespace of their own with a LAN
# (tests/run_in_lan.sh), so ICE gathers real, non-loopback interface addresses.
if(TARGET webrtc_mux_test)
  tavro_lan_test(webrtc_mux_lan_test RUN webrtc_mux_test ARGS --gtest_filter=MuxLan.* TIMEOUT 120)
endif()
