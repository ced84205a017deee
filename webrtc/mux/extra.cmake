# The mux's LAN cases run in a network namespace of their own (see the script).
if(TARGET webrtc_mux_test)
  add_test(NAME webrtc_mux_lan_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/mux/lan_test.sh $<TARGET_FILE:webrtc_mux_test>)
  set_tests_properties(webrtc_mux_lan_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                       ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")
endif()
