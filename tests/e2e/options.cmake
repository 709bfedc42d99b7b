# Options that must show in what the agent sends: a capture built by the test
# replayed with the defaults and with -slow-query-time=200ms and
# -max-important-sample-length=30000 (.slow.tput counters at the aggregator,
# the whole text of a 20 KiB request at the metrics agent). No root needed.
if(TARGET nb-docdb-query AND TARGET nb-dump)
  add_test(NAME e2e_options
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/options_e2e.py
                   $<TARGET_FILE:nb-docdb-query> $<TARGET_FILE:nb-dump>
                   ${PROJECT_SOURCE_DIR}/tests/data/pcaps/packetbeat/mongo_3.0_session.pcap)
  set_tests_properties(e2e_options PROPERTIES LABELS e2e TIMEOUT 120)
endif()
