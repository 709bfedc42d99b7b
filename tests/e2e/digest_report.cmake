# nb-docdb-digest's command line (help, bad arguments, standard input, the
# progress line on a terminal) and its report loaded in headless Chromium; the
# report test leaves its pages and screenshots in the build tree.
if(TARGET nb-docdb-digest)
  add_test(NAME e2e_digest_cli
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/digest_cli.py
                   $<TARGET_FILE:nb-docdb-digest> ${PROJECT_SOURCE_DIR}/tests/data/pcaps
                   ${CMAKE_CURRENT_BINARY_DIR}/digest_cli)
  set_tests_properties(e2e_digest_cli PROPERTIES LABELS e2e TIMEOUT 300)
  add_test(NAME e2e_digest_report_browser
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/digest_report_browser.py
                   $<TARGET_FILE:nb-docdb-digest> ${PROJECT_SOURCE_DIR}/tests/data/pcaps
                   ${CMAKE_CURRENT_BINARY_DIR}/digest_report)
  set_tests_properties(e2e_digest_report_browser PROPERTIES LABELS e2e TIMEOUT 300)
endif()
