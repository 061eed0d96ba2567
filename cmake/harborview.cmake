# hv_test(NAME [SERIAL] SOURCES a.cpp b.cpp LIBS hv_net ... [LABELS native] [ENV K=V ...])
# One GoogleTest program per module group; each test case becomes its own CTest entry.
function(hv_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS native)
  endif()
  # Also compiled in, for programs run outside CTest.
  target_compile_definitions(${name} PRIVATE HV_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}"
                             HV_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
  # SERIAL: the tests measure a process's memory or descriptors, which other tests' load disturbs.
  if(T_SERIAL)
    set(serial TRUE)
  else()
    set(serial FALSE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL ${serial} ENVIRONMENT "HV_BUILD_DIR=${CMAKE_BINARY_DIR}"
      ENVIRONMENT_MODIFICATION "HV_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
  # Test discovery keeps only the first entry of a list-valued property: one variable per property.
  if(T_ENV)
    message(FATAL_ERROR "hv_test(${name}): ENV is not supported by test discovery here; read a file or a default")
  endif()
endfunction()

# hv_library(NAME SOURCES ... LIBS ...): a module's static library; include paths are rooted at src/.
function(hv_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()

# hv_module(NAME LIBS ...): a static library of every .cpp in the calling folder (none: an interface library).
# Dependencies named hv_* must be modules or libraries of the project; hv_check_dependencies() fails the configure
# step for one that was never defined, once every folder has been added.
function(hv_module name)
  cmake_parse_arguments(M "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  foreach(l ${M_LIBS})
    if(l MATCHES "^hv_")
      set_property(GLOBAL APPEND PROPERTY HV_MODULE_DEPENDENCIES "${name}:${l}")
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_LIBS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_LIBS} Threads::Threads)
  endif()
endfunction()

# hv_check_dependencies(): fails when a module names an hv_* dependency that no folder defined.
function(hv_check_dependencies)
  get_property(pairs GLOBAL PROPERTY HV_MODULE_DEPENDENCIES)
  foreach(pair ${pairs})
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 module)
    list(GET parts 1 dependency)
    if(NOT TARGET ${dependency})
      message(FATAL_ERROR "${module} depends on ${dependency}, which no folder defines")
    endif()
  endforeach()
endfunction()

# hv_add_child_folders(): adds every folder below the calling one that has a CMakeLists.txt, in name order.
function(hv_add_child_folders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
