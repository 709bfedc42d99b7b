# The report mode of nb-docdb-digest: the page, its HTML writer and its SVG
# charts (included after nb-docdb-digest.cmake).
set(NB_DIGEST_REPORT_PAGE ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_report_page.cc
                          ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_svg_charts.cc
                          ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_html.cc
                          ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_latency_buckets.cc)
target_sources(nb-docdb-digest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_report.cc
                                       ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_report_tallies.cc
                                       ${NB_DIGEST_REPORT_PAGE})
target_link_libraries(nb-docdb-digest PRIVATE nb_net nb_mongo nb_base)
nb_test(nb_docdb_digest_report_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_report_test.cc ${NB_DIGEST_REPORT_PAGE}
        DEPS nb_base PkgConfig::FMT)
nb_test(nb_docdb_digest_report_tallies_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_report_tallies_test.cc
                ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_report_tallies.cc
        DEPS nb_net nb_mongo nb_base)
