add_executable(nb-docdb-digest ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest.cc
                               ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_options.cc
                               ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_progress.cc
                               ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-digest_flows.cc)
target_include_directories(nb-docdb-digest PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(nb-docdb-digest PRIVATE ${NB_WARNINGS})
target_link_libraries(nb-docdb-digest PRIVATE nb_tcp nb_host nb_log PkgConfig::JSON)
