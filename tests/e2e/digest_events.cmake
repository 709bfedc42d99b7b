# nb-docdb-digest's events and summary modes over public captures, checked against tshark.
if(TARGET nb-docdb-digest)
  add_test(NAME e2e_digest_events
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/digest_events_check.py
                   $<TARGET_FILE:nb-docdb-digest> ${PROJECT_SOURCE_DIR}/tests/data/pcaps)
  set_tests_properties(e2e_digest_events PROPERTIES LABELS e2e TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
