find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem program_options date_time)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)

# TinyXML 2.6 (Debian builds it with STL support).
find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(korvo_tinyxml INTERFACE)
target_include_directories(korvo_tinyxml SYSTEM INTERFACE ${TINYXML_INCLUDE_DIR})
target_link_libraries(korvo_tinyxml INTERFACE ${TINYXML_LIBRARY})
target_compile_definitions(korvo_tinyxml INTERFACE TIXML_USE_STL)

# utfcpp is header-only.
find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(korvo_utfcpp INTERFACE)
target_include_directories(korvo_utfcpp SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})

if(KORVO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVO_BENCH)
  find_package(benchmark REQUIRED)
  find_package(fmt REQUIRED)
  # The peer of the XML benchmarks.
  find_package(LibXml2 REQUIRED)
endif()
