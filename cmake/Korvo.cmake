include(GoogleTest)

# Options shared by every target of the project.
add_library(korvo_options INTERFACE)
target_include_directories(korvo_options INTERFACE
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/Pal/include)
target_compile_options(korvo_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(korvo_options INTERFACE
  KORVO_DEFAULT_HOST_ROOT="${KORVO_DEFAULT_HOST_ROOT}"
  KORVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(korvo_options INTERFACE Threads::Threads)

if(KORVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVO_FUZZ)
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# korvo_module(NAME <target> [DEPS targets...] [TEST_DEPS targets...])
#
# One folder, one module: every .cpp of the calling folder except *_test.cpp and
# *_main.cpp goes into the static library <target>; every *_test.cpp goes into
# the GoogleTest executable <target>_tests, whose cases CTest runs one by one.
function(korvo_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set_property(GLOBAL APPEND PROPERTY KORVO_MODULES ${M_NAME})
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_link_libraries(${M_NAME} PUBLIC korvo_options ${M_DEPS})
    set_property(GLOBAL APPEND PROPERTY KORVO_LIBRARIES ${M_NAME})
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE korvo_options ${M_DEPS})
  endif()
  if(tests AND KORVO_TESTS)
    add_executable(${M_NAME}_tests ${tests})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} korvo_testsupport ${M_TEST_DEPS})
    gtest_discover_tests(${M_NAME}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${M_NAME})
  endif()
endfunction()

# korvo_program(NAME <exe> SOURCES files... [DEPS targets...])
function(korvo_program)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${M_NAME} ${M_SOURCES})
  target_link_libraries(${M_NAME} PRIVATE korvo_options ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY KORVO_PROGRAMS ${M_NAME})
endfunction()

# Adds every folder below <root> (and <root> itself) that has a CMakeLists.txt.
function(korvo_add_modules root)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    add_subdirectory(${root})
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# korvo_aggregate(<target> <prefix>): an interface target linking every module named <prefix>*.
function(korvo_aggregate target prefix)
  get_property(mods GLOBAL PROPERTY KORVO_MODULES)
  add_library(${target} INTERFACE)
  foreach(m IN LISTS mods)
    if(m MATCHES "^${prefix}")
      target_link_libraries(${target} INTERFACE ${m})
    endif()
  endforeach()
endfunction()
