nb_bench(mongo_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/mongo_decode.cc
         DEPS nb_mongo ${NB_SNAPPY_ORACLE} PkgConfig::ZLIB PkgConfig::BSON)
