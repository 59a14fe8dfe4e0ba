# One static library per subsystem folder, built from every *.cc in it except the
# tests; the *_test.cc files beside the code form one GoogleTest binary per folder.
#
#   add_subsystem(json DEPS common [TEST_DEPS ...] [TEST_LABELS unit] [TEST_FILTER -Case.*])
function(add_subsystem name)
  cmake_parse_arguments(S "" "TEST_FILTER" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${S_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY UPDATESERVER_LIBS ${name})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    if(NOT S_TEST_LABELS)
      set(S_TEST_LABELS unit)
    endif()
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${S_TEST_DEPS} GTest::gtest_main GTest::gmock)
    set(filter "")
    if(S_TEST_FILTER)
      set(filter TEST_FILTER "${S_TEST_FILTER}")
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_TIMEOUT 60 ${filter}
      PROPERTIES LABELS "${S_TEST_LABELS}" TIMEOUT 300)
  endif()
endfunction()

# Every subsystem library, for the bench and fuzz programs that may touch any of them.
function(all_subsystem_libs out)
  get_property(libs GLOBAL PROPERTY UPDATESERVER_LIBS)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
