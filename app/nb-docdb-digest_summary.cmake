# The summary mode of nb-docdb-digest and the digest table it shares with the
# report mode (included after nb-docdb-digest.cmake).
target_sources(nb-docdb-digest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_summary.cc
                                       ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_digests.cc)
target_link_libraries(nb-docdb-digest PRIVATE nb_mongo nb_metrics)
nb_test(nb_docdb_digest_digests_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_digests_test.cc
                ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_digests.cc
        DEPS nb_mongo nb_metrics)
