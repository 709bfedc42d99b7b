# The metrics mode of nb-docdb-digest and the per-second view of a capture it
# shares with the report mode (included after nb-docdb-digest.cmake).
target_sources(nb-docdb-digest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_metrics.cc
                                       ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_seconds.cc
                                       ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_compact_events.cc)
target_link_libraries(nb-docdb-digest PRIVATE nb_metrics nb_mongo)
