# What real MongoDB clients put on the wire, as nb-docdb-digest decodes it, checked
# against tshark: the stored captures of tests/data/pcaps/recorded, and (as root)
# fresh captures of pymongo and libmongoc recorded on lo.
if(TARGET nb-docdb-digest)
  add_test(NAME e2e_clients_recorded
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/clients_checks.py
                   $<TARGET_FILE:nb-docdb-digest> ${PROJECT_SOURCE_DIR}/tests/data/pcaps/recorded)
  set_tests_properties(e2e_clients_recorded PROPERTIES LABELS e2e TIMEOUT 180
                                                       SKIP_RETURN_CODE 77)
  if(TARGET mongo_responder AND TARGET mongo_client_load)
    add_test(NAME e2e_clients_live
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/clients_live.py
                     $<TARGET_FILE:nb-docdb-digest> $<TARGET_FILE:mongo_responder>
                     $<TARGET_FILE:mongo_client_load>)
    set_tests_properties(e2e_clients_live PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
endif()
