# The launcher through which the capture-throughput benchmark and the hostile-traffic
# checks measure a program's CPU time and peak resident size.
add_executable(child_rusage ${CMAKE_CURRENT_LIST_DIR}/child_rusage.cc)
target_compile_options(child_rusage PRIVATE ${NB_WARNINGS})
