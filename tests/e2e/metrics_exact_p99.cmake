# nb-docdb-digest's metrics mode on a busy generated capture: every family's count and exact p99
# per second, against the events mode's query events.
if(TARGET nb-docdb-digest AND NB_BENCH)
  add_test(NAME e2e_metrics_exact_p99
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/metrics_exact_p99.py
                   $<TARGET_FILE:capture_gen> $<TARGET_FILE:nb-docdb-digest>)
  set_tests_properties(e2e_metrics_exact_p99 PROPERTIES LABELS e2e TIMEOUT 120)
endif()
