nb_bench(quantile SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quantile_bench.cc DEPS nb_metrics)
