# Test peers for recording real clients and for load: a MongoDB-wire responder
# (tests/peers/mongo_responder.cc) and a libmongoc client driver
# (tests/peers/mongo_client_load.c). Skipped quietly without libmongoc or snappy.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(NB_PEER_MONGOC QUIET IMPORTED_TARGET libmongoc-1.0)
  pkg_check_modules(NB_PEER_SNAPPY QUIET IMPORTED_TARGET snappy)
endif()
if(NB_PEER_MONGOC_FOUND AND NB_PEER_SNAPPY_FOUND)
  add_executable(mongo_responder ${PROJECT_SOURCE_DIR}/tests/peers/mongo_responder.cc)
  target_compile_options(mongo_responder PRIVATE ${NB_WARNINGS})
  target_link_libraries(mongo_responder PRIVATE PkgConfig::BSON PkgConfig::NB_PEER_SNAPPY
                                                PkgConfig::ZLIB Threads::Threads)

  add_executable(mongo_client_load ${PROJECT_SOURCE_DIR}/tests/peers/mongo_client_load.c)
  target_compile_options(mongo_client_load PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(mongo_client_load PRIVATE PkgConfig::NB_PEER_MONGOC Threads::Threads)
endif()
