# Start-up exit statuses and the API configuration fetch of nb-docdb-query.
if(TARGET nb-docdb-query)
  add_test(NAME e2e_config_exit_status
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/config_exit_status.py
                   $<TARGET_FILE:nb-docdb-query>)
  set_tests_properties(e2e_config_exit_status PROPERTIES LABELS e2e TIMEOUT 300)
endif()
