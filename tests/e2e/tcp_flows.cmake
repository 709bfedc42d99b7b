# nb-docdb-digest's flows mode over the public captures (sync, async and auto modes),
# checked against tshark, and a live loopback capture of a real client and server.
if(TARGET nb-docdb-digest)
  add_test(NAME tcp_flows
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tcp_flows_check.py
                   $<TARGET_FILE:nb-docdb-digest> ${PROJECT_SOURCE_DIR}/tests/data/pcaps
                   sync async auto)
  set_tests_properties(tcp_flows PROPERTIES LABELS e2e TIMEOUT 300)
  add_test(NAME tcp_live_loopback
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tcp_live_loopback.py
                   $<TARGET_FILE:nb-docdb-digest> ${CMAKE_CURRENT_LIST_DIR}/tcp_flows_check.py
                   ${CMAKE_CURRENT_BINARY_DIR}/tcp_live)
  set_tests_properties(tcp_live_loopback PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77
                                                    RUN_SERIAL TRUE)
endif()
