# nb-docdb-query with its database in a container's network namespace, as a container's
# init capturing through nb-dump, and over a capture in a link type it cannot decode
# (host_capture_e2e.py): one ctest per case. Cases that need root skip (77) without it.
set(NB_E2E_HOST_CAPTURE_CASES container_binding agent_as_container_init helper_snapshot_lengths
    unsupported_link_type)
if(TARGET nb-docdb-query AND TARGET nb-dump AND TARGET nb-docdb-digest AND TARGET mongo_responder
   AND TARGET mongo_client_load)
  foreach(case ${NB_E2E_HOST_CAPTURE_CASES})
    add_test(NAME e2e_host_capture_${case}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/host_capture_e2e.py
                     $<TARGET_FILE:nb-docdb-query> $<TARGET_FILE:nb-dump>
                     $<TARGET_FILE:nb-docdb-digest> ${case} $<TARGET_FILE:mongo_responder>
                     $<TARGET_FILE:mongo_client_load>)
    # Serial: the live cases share lo and judge time-outs.
    set_tests_properties(e2e_host_capture_${case} PROPERTIES LABELS e2e TIMEOUT 120
                                                            SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
  endforeach()
endif()
