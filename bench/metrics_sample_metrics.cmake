nb_bench(metrics_sample_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_sample_metrics.cc
         DEPS nb_metrics)
