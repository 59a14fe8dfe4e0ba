# Trees without libFuzzer (the camera's armhf tree, run under qemu-arm) replay the seed
# corpora: each fuzz/<name>_fuzz.cc with the small driver replay_main.cc as
# <name>_replay, a unit test per target that has seeds.
all_subsystem_libs(libs)
file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cc)
foreach(src ${fuzzers})
  get_filename_component(name ${src} NAME_WE)
  set(seeds ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    continue()
  endif()
  add_executable(${name}_replay ${src} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cc)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_replay PRIVATE ${libs})
  add_test(NAME replay.${name} COMMAND ${name}_replay ${seeds})
  set_tests_properties(replay.${name} PROPERTIES LABELS unit TIMEOUT 600)
endforeach()
# The host's package verifier is the package_sign library's (OpenSSL).
if(TARGET package_verify_fuzz_replay)
  target_link_libraries(package_verify_fuzz_replay PRIVATE package_sign)
  target_compile_definitions(package_verify_fuzz_replay PRIVATE
    TEST_KEYS="${PROJECT_SOURCE_DIR}/testenv/keys")
endif()
if(TARGET package_inspect_fuzz_replay)
  target_link_libraries(package_inspect_fuzz_replay PRIVATE package_host)
endif()
