# The events mode of nb-docdb-digest, with the query-event plumbing the summary
# mode shares, and the digest options (included after nb-docdb-digest.cmake).
target_sources(nb-docdb-digest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_events.cc
                                       ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_query_events.cc
                                       ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_json_line.cc)
target_link_libraries(nb-docdb-digest PRIVATE nb_mongo nb_digest nb_base)
nb_test(nb_docdb_digest_json_line_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_json_line_test.cc
                ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_json_line.cc
        DEPS nb_digest PkgConfig::JSON PkgConfig::FMT)
