# Small helpers so that each folder's target picks up the files in it.

# tarnel_glob(<out-var> <dir>...): the .cpp files directly inside the given folders.
function(tarnel_glob out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# tarnel_static_library(<name> DIRS <dir>... [LIBS <lib>...]): a static library of the
# folders' sources; an interface library while a folder is still empty.
function(tarnel_static_library name)
  cmake_parse_arguments(arg "" "" "DIRS;LIBS;INCLUDES" ${ARGN})
  tarnel_glob(sources ${arg_DIRS})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${arg_INCLUDES})
    target_link_libraries(${name} PUBLIC ${arg_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${arg_INCLUDES})
    target_link_libraries(${name} INTERFACE ${arg_LIBS})
  endif()
endfunction()

# tarnel_test_area(<area> LIBS <lib>...): one test program of the area's *_test.cpp files and,
# when any exist, one of its *_concurrency_test.cpp files, labelled "concurrency" as well.
function(tarnel_test_area area)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(plain)
  set(conc)
  foreach(f IN LISTS all)
    if(f MATCHES "_concurrency_test\\.cpp$")
      list(APPEND conc ${f})
    else()
      list(APPEND plain ${f})
    endif()
  endforeach()
  list(SORT plain)
  list(SORT conc)
  if(plain)
    add_executable(${area}_tests ${plain})
    target_link_libraries(${area}_tests PRIVATE ${arg_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${area}" WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(conc)
    add_executable(${area}_concurrency_tests ${conc})
    target_link_libraries(${area}_concurrency_tests PRIVATE ${arg_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${area}_concurrency_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${area};concurrency" WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()
