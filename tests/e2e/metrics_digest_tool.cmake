# nb-docdb-digest's metrics mode over public captures, checked against hand-worked values.
if(TARGET nb-docdb-digest)
  add_test(NAME e2e_metrics_digest_tool
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/metrics_digest_tool.py
                   $<TARGET_FILE:nb-docdb-digest> ${PROJECT_SOURCE_DIR}/tests/data/pcaps)
  set_tests_properties(e2e_metrics_digest_tool PROPERTIES LABELS e2e TIMEOUT 120)
endif()
