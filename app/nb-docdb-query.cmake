add_executable(nb-docdb-query ${CMAKE_CURRENT_LIST_DIR}/nb-docdb-query.cc)
target_include_directories(nb-docdb-query PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(nb-docdb-query PRIVATE ${NB_WARNINGS})
target_link_libraries(nb-docdb-query PRIVATE nb_shell nb_config nb_digest nb_log)
# The text "-build-version" prints; empty unless the build sets it.
set(NB_BUILD_VERSION "" CACHE STRING "build version text of nb-docdb-query")
target_compile_definitions(nb-docdb-query PRIVATE NB_BUILD_VERSION="${NB_BUILD_VERSION}")
# Exported symbols let the stacks in PANIC lines and robust-task reports name
# their functions.
set_target_properties(nb-docdb-query PROPERTIES ENABLE_EXPORTS ON)
