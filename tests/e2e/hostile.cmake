# Hostile traffic end to end: random bytes, TLS and HTTP on the database port,
# frames cut by the snapshot length, a truncated capture file, connection churn
# through the connection table, pipelining, replies that never come, 16 MiB
# messages and reordered or duplicated segments, through nb-docdb-digest and the
# agent. The churn case runs 12,000 connections here; run the script with
# --connections 100000 for the full soak.
if(TARGET nb-docdb-query AND TARGET nb-docdb-digest)
  add_test(NAME e2e_hostile_traffic
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/hostile_traffic.py
                   $<TARGET_FILE:nb-docdb-query> $<TARGET_FILE:nb-docdb-digest>
                   $<TARGET_FILE:child_rusage>)
  set_tests_properties(e2e_hostile_traffic PROPERTIES LABELS e2e TIMEOUT 300)
endif()
