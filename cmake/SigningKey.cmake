# Signed packages: the camera's service refuses a package not signed by the Ed25519
# key it was built with. The public key (a PEM file, "openssl pkey -pubout") is read
# here at configure time; its 32 raw bytes reach only the package library's keyed
# check, through a generated private header. libsodium does the SHA-512 and the
# Ed25519 verification there; a build without a key links neither.
#
#   UPDATE_SIGNING_KEY         the key of the tree's own service; empty: no check
#   SODIUM_ROOT                a prefix with include/sodium.h and lib/libsodium.*, for a
#                              cross-built tree (the build machine's are the host's)
#   SODIUM_USE_STATIC_LIBS     link libsodium.a instead of the shared library
#
#   package_signature_check(TARGET KEYFILE)     TARGET (a program) checks signatures
#                                               against KEYFILE, whatever the tree's key
#   updateserver_signed_variant(NAME KEYFILE)   the program NAME: updateserver that
#                                               requires KEYFILE's signature
set(UPDATE_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 public key (PEM) whose signature the service requires; empty: none")
set(SODIUM_ROOT "" CACHE PATH "Prefix of the target's libsodium (include/, lib/); empty: the system's")
option(SODIUM_USE_STATIC_LIBS "Link libsodium statically" OFF)

# Writes DIR/package_signing_key.h with the raw key of the PEM file KEYFILE; a file that
# is not an Ed25519 public key stops the configuration, naming it.
function(signing_key_header keyfile dir)
  get_filename_component(keyfile "${keyfile}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(NOT EXISTS "${keyfile}")
    message(FATAL_ERROR "signing key ${keyfile}: no such file")
  endif()
  find_program(SIGNING_OPENSSL_PROGRAM openssl)
  if(NOT SIGNING_OPENSSL_PROGRAM)
    message(FATAL_ERROR "signing key ${keyfile}: the openssl program is needed to read it (package openssl)")
  endif()
  set(der "${dir}/signing_key.der")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(
    COMMAND ${SIGNING_OPENSSL_PROGRAM} pkey -pubin -in "${keyfile}" -outform DER -out "${der}"
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  set(hex "")
  if(NOT failed)
    file(READ "${der}" hex HEX)
  endif()
  file(REMOVE "${der}")
  # SubjectPublicKeyInfo of Ed25519 (OID 1.3.101.112), then the 32 key bytes.
  if(NOT hex MATCHES "^302a300506032b6570032100([0-9a-f]+)$")
    message(FATAL_ERROR "signing key ${keyfile} is not an Ed25519 public key in PEM form "
                        "(make one with: openssl genpkey -algorithm ed25519 -out key.pem; "
                        "openssl pkey -in key.pem -pubout -out key.pub.pem)")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${CMAKE_MATCH_1}")
  file(CONFIGURE OUTPUT "${dir}/package_signing_key.h"
       CONTENT "// Generated from the signing key ${keyfile}; do not edit.
#pragma once
#define UPDATA_SIGNING_KEY_BYTES ${bytes}
")
  # A new key in the same file is taken at the next build.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keyfile}")
endfunction()

# Sodium::Sodium, when libsodium is found; OUT says whether.
function(find_sodium out)
  if(NOT TARGET Sodium::Sodium)
    set(where "")
    if(SODIUM_ROOT)
      set(where PATHS "${SODIUM_ROOT}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    endif()
    set(names sodium)
    if(SODIUM_USE_STATIC_LIBS)
      set(names libsodium.a)
    endif()
    find_path(SODIUM_INCLUDE_DIR sodium.h PATH_SUFFIXES include ${where})
    find_library(SODIUM_LIBRARY NAMES ${names} PATH_SUFFIXES lib ${where})
    if(SODIUM_INCLUDE_DIR AND SODIUM_LIBRARY)
      add_library(Sodium::Sodium UNKNOWN IMPORTED GLOBAL)
      set_target_properties(Sodium::Sodium PROPERTIES
        IMPORTED_LOCATION "${SODIUM_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIR}")
    endif()
  endif()
  if(TARGET Sodium::Sodium)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(require_sodium why)
  find_sodium(found)
  if(NOT found)
    message(FATAL_ERROR "${why} needs libsodium (package libsodium-dev; a cross-built tree: "
                        "SODIUM_ROOT=prefix with include/sodium.h and lib/libsodium.*)")
  endif()
endfunction()

# The keyed check as objects of TARGET: a program's own objects come before every
# library, so the check's definition is the one linked and the package library's
# keyless one is left out.
function(package_signature_check target keyfile)
  require_sodium("${target} (signed packages)")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-signing")
  signing_key_header("${keyfile}" "${dir}")
  add_library(${target}-signature OBJECT ${PROJECT_SOURCE_DIR}/package/check/sodium.cc)
  target_include_directories(${target}-signature PRIVATE ${PROJECT_SOURCE_DIR} "${dir}")
  target_link_libraries(${target}-signature PUBLIC Sodium::Sodium)
  target_link_libraries(${target} PRIVATE ${target}-signature)
endfunction()

function(updateserver_signed_variant name keyfile)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/update/main/updateserver.cc)
  target_link_libraries(${name} PRIVATE update)
  package_signature_check(${name} "${keyfile}")
endfunction()
