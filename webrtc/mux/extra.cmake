# The mux's LAN cases run in a network namespace of their own with a LAN
# (tests/run_in_lan.sh), so ICE gathers real, non-loopback interface addresses.
if(TARGET webrtc_mux_test)
  add_test(NAME webrtc_mux_lan_test
           COMMAND ${PROJECT_SOURCE_DIR}/tests/run_in_lan.sh $<TARGET_FILE:webrtc_mux_test>
                   --gtest_filter=MuxLan.* --gtest_color=no)
  set_tests_properties(webrtc_mux_lan_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                       ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")
endif()
