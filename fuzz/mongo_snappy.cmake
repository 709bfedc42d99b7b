nb_fuzz(mongo_snappy SOURCES ${CMAKE_CURRENT_LIST_DIR}/mongo_snappy.cc DEPS nb_mongo ${NB_SNAPPY_ORACLE}
        CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/mongo_snappy)
