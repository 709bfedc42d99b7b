# nb-docdb-query when its peers fail: one ctest per case. Cases that capture
# live on lo or run the agent as another user need root and skip (77) without.
if(TARGET nb-docdb-query AND TARGET nb-dump)
  foreach(case aggregator_udp aggregator_unix aggregator_unix_absent api_5xx api_redirect
               api_hangs api_timeout metrics_link log_dir_unwritable log_file_lost lock
               sigterm_under_load helper_dies)
    add_test(NAME e2e_faults_${case}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/faults_e2e.py
                     $<TARGET_FILE:nb-docdb-query> $<TARGET_FILE:nb-dump>
                     ${PROJECT_SOURCE_DIR}/tests/data/pcaps/packetbeat/mongo_3.0_session.pcap
                     ${case})
    set_tests_properties(e2e_faults_${case} PROPERTIES LABELS e2e TIMEOUT 300
                                                        SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
  endforeach()
endif()
