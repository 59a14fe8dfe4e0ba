# libsodium serves a service built with a signing key (the signature check). A
# cross-built tree takes the target's own from Debian's libsodium23 and libsodium-dev
# for that architecture, unpacked into the tree by fetch-target-sodium.sh (installing
# them would move the machine's own packages). The service links the shared library;
# the camera needs TARGET_SODIUM_DIR/lib/libsodium.so.23 beside it.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  return()
endif()
set(TARGET_SODIUM_DIR ${CMAKE_BINARY_DIR}/target-sodium)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/fetch-target-sodium.sh ${TARGET_SODIUM_DIR} armhf
  RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0)
  message(FATAL_ERROR "no libsodium for the target (cmake/fetch-target-sodium.sh failed)")
endif()
# The signing setup looks for libsodium under SODIUM_ROOT; a prefix given by hand stays.
if(NOT SODIUM_ROOT)
  set(SODIUM_ROOT ${TARGET_SODIUM_DIR} CACHE PATH "Prefix of the target's libsodium" FORCE)
endif()
