# The API client over real HTTPS (a Python stand-in with a test CA made by
# openssl), directly and through real proxies (tinyproxy, microsocks).
if(TARGET nb_delivery)
  nb_test(delivery_https_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_https_test.cc
          DEPS nb_delivery LABELS e2e)
endif()
