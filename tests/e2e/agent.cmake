# nb-docdb-query end to end: a capture-file run, the process lock, a sniffer
# that cannot be made, SIGTERM with the API up and black-holed, live capture
# on lo of a pymongo client talking to mockupdb, the same through the nb-dump
# capture helper with the agent running as nobody, a device with nothing to
# watch, the threads left after the ordered shutdown, num-procs, status 125
# when no task thread can start, and the default device seeing clients on lo
# and on a veth into a namespace (root-only cases are skipped without root).
if(TARGET nb-docdb-query AND TARGET nb-dump)
  add_test(NAME e2e_agent
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/agent_e2e.py
                   $<TARGET_FILE:nb-docdb-query> $<TARGET_FILE:nb-dump>
                   ${PROJECT_SOURCE_DIR}/tests/data/pcaps/packetbeat/mongo_3.0_session.pcap)
  set_tests_properties(e2e_agent PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77
                                            RUN_SERIAL TRUE)
endif()
