# OpenSSL serves some tests as a peer (never the service). A cross-built tree takes
# the target's own from Debian's libssl-dev for that architecture, unpacked into the
# tree by fetch-target-openssl.sh and linked statically, so the tests need nothing
# installed for the target at run time.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  return()
endif()
set(TARGET_OPENSSL_DIR ${CMAKE_BINARY_DIR}/target-openssl)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/fetch-target-openssl.sh ${TARGET_OPENSSL_DIR} armhf
  RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0)
  message(FATAL_ERROR "no OpenSSL for the target (cmake/fetch-target-openssl.sh failed)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${TARGET_OPENSSL_DIR})
set(OPENSSL_ROOT_DIR ${TARGET_OPENSSL_DIR})
set(OPENSSL_USE_STATIC_LIBS TRUE)
