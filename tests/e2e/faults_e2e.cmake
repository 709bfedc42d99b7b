# nb-docdb-query when its peers fail (faults_e2e.py) and keeping its secrets
# (secrets_e2e.py): one ctest per case. Cases that capture live on lo or run
# the agent as another user need root and skip (77) without it.
set(NB_E2E_FAULTS_CASES aggregator_udp aggregator_unix aggregator_unix_absent api_5xx
    api_redirect api_hangs api_timeout metrics_link log_dir_unwritable log_file_lost lock
    sigterm_under_load helper_dies)
set(NB_E2E_SECRETS_CASES token_hidden tls_verified helper_permissions file_modes)
if(TARGET nb-docdb-query AND TARGET nb-dump)
  foreach(suite FAULTS SECRETS)
    string(TOLOWER ${suite} script)
    foreach(case ${NB_E2E_${suite}_CASES})
      add_test(NAME e2e_${script}_${case}
               COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/${script}_e2e.py
                       $<TARGET_FILE:nb-docdb-query> $<TARGET_FILE:nb-dump>
                       ${PROJECT_SOURCE_DIR}/tests/data/pcaps/packetbeat/mongo_3.0_session.pcap
                       ${case})
      # Serial: live cases share lo, and every case judges time-outs.
      set_tests_properties(e2e_${script}_${case} PROPERTIES LABELS e2e TIMEOUT 300
                                                             SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
    endforeach()
  endforeach()
endif()
