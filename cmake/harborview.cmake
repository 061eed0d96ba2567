# hv_test(NAME SOURCES a.cpp b.cpp LIBS hv_net ... [LABELS native] [ENV K=V ...])
# One GoogleTest program per module group; each test case becomes its own CTest entry.
function(hv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS native)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "HV_BUILD_DIR=${CMAKE_BINARY_DIR};HV_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
endfunction()

# hv_library(NAME SOURCES ... LIBS ...): a module's static library; include paths are rooted at src/.
function(hv_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()
