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

# tarnel_test_area(<name> [DIR <dir>] [LABELS <label>...] LIBS <lib>...): one test program,
# <name>_tests, of the folder's *_test.cpp files and, when any exist, <name>_concurrency_tests of
# its *_concurrency_test.cpp files, labelled "concurrency". DIR defaults to the current folder;
# the label defaults to the name.
function(tarnel_test_area name)
  cmake_parse_arguments(arg "" "DIR" "LIBS;LABELS" ${ARGN})
  if(NOT arg_DIR)
    set(arg_DIR .)
  endif()
  if(NOT arg_LABELS)
    set(arg_LABELS ${name})
  endif()
  get_filename_component(dir ${arg_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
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
    add_executable(${name}_tests ${plain})
    target_link_libraries(${name}_tests PRIVATE ${arg_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${arg_LABELS}" WORKING_DIRECTORY ${dir})
  endif()
  if(conc)
    add_executable(${name}_concurrency_tests ${conc})
    target_link_libraries(${name}_concurrency_tests PRIVATE ${arg_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    # One label only: test discovery splits a list-valued property into separate properties.
    gtest_discover_tests(${name}_concurrency_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS concurrency WORKING_DIRECTORY ${dir})
  endif()
endfunction()
