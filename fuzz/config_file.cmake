nb_fuzz(config_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_file.cc DEPS nb_config
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/config_file)
