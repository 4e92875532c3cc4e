include(GoogleTest)

# Options shared by every target of the project.
add_library(korvo_options INTERFACE)
target_include_directories(korvo_options INTERFACE
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/Pal/include)
target_compile_options(korvo_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(KORVO_WERROR)
  target_compile_options(korvo_options INTERFACE -Werror)
endif()
target_compile_definitions(korvo_options INTERFACE
  KORVO_DEFAULT_HOST_ROOT="${KORVO_DEFAULT_HOST_ROOT}"
  KORVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(korvo_options INTERFACE Threads::Threads)

# A conversion of a floating-point value that its integer type cannot hold is
# undefined too, but gcc's "undefined" leaves it out: it is named on its own.
if(KORVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(KORVO_FUZZ)
  # Undefined behaviour aborts the run, as in the dev preset, so a fuzz run that
  # meets it fails instead of printing the report and going on.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow,fuzzer-no-link -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# The version resource of every program: the project's version and the
# "Comments" text in the ELF section that the platform layer's version
# functions read (Pal/modules/version_record.h).
set(KORVO_VERSION_COMMENTS "${PROJECT_DESCRIPTION}" CACHE STRING "Comments text of the programs' version resource")
foreach(part MAJOR MINOR PATCH TWEAK)
  if(NOT PROJECT_VERSION_${part})
    set(PROJECT_VERSION_${part} 0)
  endif()
endforeach()
set(KORVO_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")
math(EXPR KORVO_VERSION_MS "(${PROJECT_VERSION_MAJOR} << 16) | ${PROJECT_VERSION_MINOR}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR KORVO_VERSION_LS "(${PROJECT_VERSION_PATCH} << 16) | ${PROJECT_VERSION_TWEAK}" OUTPUT_FORMAT HEXADECIMAL)
string(REPLACE "\\" "\\\\" KORVO_VERSION_COMMENTS_C "${KORVO_VERSION_COMMENTS}")
string(REPLACE "\"" "\\\"" KORVO_VERSION_COMMENTS_C "${KORVO_VERSION_COMMENTS_C}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/version_resource.cpp @ONLY CONTENT [=[
// Generated from the project's version: the version record of this program.
#include "Pal/modules/version_record.h"

#define KORVO_VERSION_STRINGS \
  "FileVersion\0" "@KORVO_VERSION_TEXT@" "\0ProductVersion\0" "@KORVO_VERSION_TEXT@" "\0Comments\0" \
  "@KORVO_VERSION_COMMENTS_C@" "\0"

extern "C" {
extern const pal::modules::version_record_t<sizeof(KORVO_VERSION_STRINGS)> korvo_version_record;
__attribute__((used, section(".korvo_version"), aligned(8)))
const pal::modules::version_record_t<sizeof(KORVO_VERSION_STRINGS)> korvo_version_record = {
    {pal::modules::kVersionRecordSignature,
     sizeof(pal::modules::version_record_t<sizeof(KORVO_VERSION_STRINGS)>),
     0x040904B0,
     {0xFEEF04BD, 0x00010000, @KORVO_VERSION_MS@, @KORVO_VERSION_LS@, @KORVO_VERSION_MS@, @KORVO_VERSION_LS@,
      0x3F, 0, 0x00040004, 1, 0, 0, 0}},
    KORVO_VERSION_STRINGS};
}
]=])
add_library(korvo_version_resource OBJECT ${CMAKE_BINARY_DIR}/generated/version_resource.cpp)
target_link_libraries(korvo_version_resource PRIVATE korvo_options)

# The test executables that hold concurrency tests: what the thread sanitizer's run builds.
if(KORVO_TESTS)
  add_custom_target(korvo_concurrency_tests)
endif()

# korvo_module(NAME <target> [DEPS targets...] [TEST_DEPS targets...] [CONCURRENCY_TESTS names...])
#
# One folder, one module: every .cpp of the calling folder except *_test.cpp and
# *_main.cpp goes into the static library <target>; every *_test.cpp goes into
# the GoogleTest executable <target>_tests, whose cases CTest runs one by one.
# CONCURRENCY_TESTS names the cases ("Suite.Name", "*" for any run of
# characters) whose threads run at once: they get the label "concurrency"
# besides the module's, which CI runs under the thread sanitizer.
# TEST_TIMEOUT gives the cases a limit other than 300 s (a module of long
# end-to-end runs); such cases are started first, so that a parallel run does
# not end waiting for them.
function(korvo_module)
  cmake_parse_arguments(M "" "NAME;TEST_TIMEOUT" "DEPS;TEST_DEPS;CONCURRENCY_TESTS" ${ARGN})
  set(M_TEST_COST 0)
  if(M_TEST_TIMEOUT)
    set(M_TEST_COST ${M_TEST_TIMEOUT})
  else()
    set(M_TEST_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set_property(GLOBAL APPEND PROPERTY KORVO_MODULES ${M_NAME})
  korvo_declare(module ${M_NAME} "${M_DEPS}" "${M_TEST_DEPS}" "")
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
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} korvo_testsupport ${M_TEST_DEPS} korvo_version_resource)
    gtest_discover_tests(${M_NAME}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${M_TEST_TIMEOUT} COST ${M_TEST_COST} LABELS ${M_NAME})
    if(M_CONCURRENCY_TESTS)
      korvo_label_concurrency_tests(${M_NAME} ${M_CONCURRENCY_TESTS})
    endif()
  endif()
endfunction()

# Adds the label "concurrency" to the named cases of <module>_tests once CTest
# has discovered them (a test include file run after the discovery's own).
function(korvo_label_concurrency_tests module)
  set(patterns "")
  foreach(name IN LISTS ARGN)
    # A literal dot, written doubly escaped: the script's quoted argument takes one level.
    string(REPLACE "." "\\\\." name "${name}")
    string(REPLACE "*" ".*" name "${name}")
    list(APPEND patterns "^${name}$")
  endforeach()
  list(JOIN patterns "|" regex)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${module}_tests_concurrency.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${module}_tests_TESTS)\n"
    "  if(test MATCHES \"${regex}\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${module};concurrency\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  add_dependencies(korvo_concurrency_tests ${module}_tests)
endfunction()

# korvo_program(NAME <exe> SOURCES files... [DEPS targets...])
function(korvo_program)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${M_NAME} ${M_SOURCES})
  target_link_libraries(${M_NAME} PRIVATE korvo_options ${M_DEPS} korvo_version_resource)
  set_property(GLOBAL APPEND PROPERTY KORVO_PROGRAMS ${M_NAME})
  list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  korvo_declare(program ${M_NAME} "${M_DEPS}" "" "${M_SOURCES}")
endfunction()

# Records what a module or program declares, for the module check. <kind> is
# module, program, standin (a stand-in system library of HostSim, declared after
# its target: what it links is checked against what it declares) or image (a
# program carried as data by the programs that start it, which alone among a
# program's modules other programs may use).
function(korvo_declare kind name deps test_deps sources)
  set(links "")
  if(kind STREQUAL "standin")
    get_target_property(links ${name} LINK_LIBRARIES)
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY KORVO_DECLARATIONS
    "${kind}|${name}|${CMAKE_CURRENT_SOURCE_DIR}|${deps}|${test_deps}|${sources}|${links}\n")
endfunction()

# The Pal modules below HostSim, the only ones that HostSim may use.
set(KORVO_HOSTSIM_LEAVES pal_hostroot pal_textcodec pal_xmlscan pal_volumetable pal_regformat pal_filereplace)
# The Pal facilities that are clients of the simulated host, the only ones that may use it.
set(KORVO_HOSTSIM_CLIENTS pal_wmi pal_vss pal_filter)
# The folders whose every source and header the check reads.
set(KORVO_CHECKED_AREAS Pal HostSim Basekit KorvoDumpRecorder KorvoViDuzavivededSvc KorvoHvWmiProxy tools tests
    bench fuzz)

# korvo_check_modules(): a step of every build that fails when a module uses a
# module it does not declare, or a declaration crosses the layers
# (cmake/check_modules.py). Call it after every module is added. The benchmarks
# and the fuzz targets, which link every library, are checked as harnesses
# whether or not this build makes them.
function(korvo_check_modules)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(declarations GLOBAL PROPERTY KORVO_DECLARATIONS)
  get_property(libs GLOBAL PROPERTY KORVO_LIBRARIES)
  set(globs "")
  foreach(area IN LISTS KORVO_CHECKED_AREAS)
    foreach(suffix cpp cc cxx c h hh hpp hxx inc ipp tcc)
      list(APPEND globs ${PROJECT_SOURCE_DIR}/${area}/*.${suffix})
    endforeach()
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${globs})
  foreach(harness bench fuzz)
    string(APPEND declarations "harness|korvo_${harness}|${PROJECT_SOURCE_DIR}/${harness}||||\n")
  endforeach()
  set(manifest ${CMAKE_BINARY_DIR}/module-check/declarations.txt)
  file(WRITE ${manifest}.new "${declarations}hostsim-leaves|${KORVO_HOSTSIM_LEAVES}\n"
       "hostsim-clients|${KORVO_HOSTSIM_CLIENTS}\n")
  file(COPY_FILE ${manifest}.new ${manifest} ONLY_IF_DIFFERENT)
  set(lines "")
  foreach(lib IN LISTS libs)
    string(APPEND lines "${lib}|$<TARGET_FILE:${lib}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/module-check/libraries.txt CONTENT "${lines}")
  set(stamp ${CMAKE_BINARY_DIR}/module-check/checked.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_modules.py ${PROJECT_SOURCE_DIR} ${manifest}
            ${CMAKE_BINARY_DIR}/module-check/libraries.txt ${CMAKE_NM} ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_modules.py ${manifest} ${files} ${libs}
    COMMENT "Checking the modules' declared dependencies"
    VERBATIM)
  add_custom_target(korvo_check_modules ALL DEPENDS ${stamp})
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
