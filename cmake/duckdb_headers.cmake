# DuckDB's C extension headers (duckdb.h, duckdb_extension.h) for the loadable extension,
# taken at configure time from DuckDB's published source package of a pinned version.
#
# CUBEFLAT_DUCKDB_HEADERS  a folder that holds both headers already: nothing is fetched.
# CUBEFLAT_DUCKDB_CACHE    where the source package is kept between builds, so that it is
#                          downloaded once (default: $XDG_CACHE_HOME/cubeflat, else
#                          ~/.cache/cubeflat).
# The package is obtained by name with pip, the package client of the Python that builds,
# and must match its sha256 before anything is taken out of it.
# Sets CUBEFLAT_DUCKDB_INCLUDE_DIR.

# 1.2.0 is the first release whose C extension API is stable: its headers declare exactly
# the v1.2.0 functions, which every later release keeps.
set(CUBEFLAT_DUCKDB_HEADER_VERSION 1.2.0)
set(CUBEFLAT_DUCKDB_SOURCE_SHA256 a5ce81828e6d1c3f06836d3bda38eef8355765f08ad5ce239abd6f56934dd1f8)
set(CUBEFLAT_DUCKDB_HEADERS "" CACHE PATH "A folder holding duckdb.h and duckdb_extension.h")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cubeflat_default_cache "$ENV{XDG_CACHE_HOME}/cubeflat")
else()
  set(cubeflat_default_cache "$ENV{HOME}/.cache/cubeflat")
endif()
set(CUBEFLAT_DUCKDB_CACHE "${cubeflat_default_cache}" CACHE PATH
    "Where DuckDB's source package is kept between builds")

function(cubeflat_fetch_duckdb_source package)
  set(python "${Python_EXECUTABLE}")
  if(NOT python)
    find_package(Python 3 REQUIRED COMPONENTS Interpreter)
    set(python "${Python_EXECUTABLE}")
  endif()
  set(download "${CMAKE_BINARY_DIR}/duckdb-download")
  file(REMOVE_RECURSE "${download}")
  message(STATUS "Fetching DuckDB ${CUBEFLAT_DUCKDB_HEADER_VERSION}'s source package with pip "
                 "(once; kept in ${CUBEFLAT_DUCKDB_CACHE})")
  execute_process(
    COMMAND "${python}" -m pip download --quiet --no-deps --no-binary :all:
            "duckdb==${CUBEFLAT_DUCKDB_HEADER_VERSION}" -d "${download}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(fetched "${download}/duckdb-${CUBEFLAT_DUCKDB_HEADER_VERSION}.tar.gz")
  if(NOT result EQUAL 0 OR NOT EXISTS "${fetched}")
    message(FATAL_ERROR
      "Could not fetch DuckDB's source package duckdb==${CUBEFLAT_DUCKDB_HEADER_VERSION} with "
      "'${python} -m pip download' (exit ${result}):\n${output}\n"
      "The DuckDB extension needs its headers: reach the package index, put "
      "duckdb-${CUBEFLAT_DUCKDB_HEADER_VERSION}.tar.gz into ${CUBEFLAT_DUCKDB_CACHE}, point "
      "CUBEFLAT_DUCKDB_HEADERS at a folder with duckdb.h and duckdb_extension.h, or turn "
      "CUBEFLAT_DUCKDB off.")
  endif()
  file(MAKE_DIRECTORY "${CUBEFLAT_DUCKDB_CACHE}")
  file(COPY "${fetched}" DESTINATION "${CUBEFLAT_DUCKDB_CACHE}")
  file(REMOVE_RECURSE "${download}")
endfunction()

if(CUBEFLAT_DUCKDB_HEADERS)
  foreach(header duckdb.h duckdb_extension.h)
    if(NOT EXISTS "${CUBEFLAT_DUCKDB_HEADERS}/${header}")
      message(FATAL_ERROR "CUBEFLAT_DUCKDB_HEADERS=${CUBEFLAT_DUCKDB_HEADERS} holds no ${header}")
    endif()
  endforeach()
  set(CUBEFLAT_DUCKDB_INCLUDE_DIR "${CUBEFLAT_DUCKDB_HEADERS}")
  return()
endif()

set(cubeflat_duckdb_package "${CUBEFLAT_DUCKDB_CACHE}/duckdb-${CUBEFLAT_DUCKDB_HEADER_VERSION}.tar.gz")
set(CUBEFLAT_DUCKDB_INCLUDE_DIR "${CMAKE_BINARY_DIR}/duckdb-${CUBEFLAT_DUCKDB_HEADER_VERSION}/include")
set(cubeflat_stamp "${CUBEFLAT_DUCKDB_INCLUDE_DIR}/.sha256-${CUBEFLAT_DUCKDB_SOURCE_SHA256}")
if(NOT EXISTS "${cubeflat_stamp}")
  set(cubeflat_sha "")
  if(EXISTS "${cubeflat_duckdb_package}")
    file(SHA256 "${cubeflat_duckdb_package}" cubeflat_sha)
  endif()
  if(NOT cubeflat_sha STREQUAL CUBEFLAT_DUCKDB_SOURCE_SHA256)
    cubeflat_fetch_duckdb_source("${cubeflat_duckdb_package}")
    file(SHA256 "${cubeflat_duckdb_package}" cubeflat_sha)
    if(NOT cubeflat_sha STREQUAL CUBEFLAT_DUCKDB_SOURCE_SHA256)
      file(REMOVE "${cubeflat_duckdb_package}")
      message(FATAL_ERROR "DuckDB's source package ${cubeflat_duckdb_package} has sha256 "
                          "${cubeflat_sha}, not the pinned ${CUBEFLAT_DUCKDB_SOURCE_SHA256}: removed")
    endif()
  endif()
  set(unpacked "${CMAKE_BINARY_DIR}/duckdb-unpack")
  file(REMOVE_RECURSE "${unpacked}")
  set(inner "duckdb-${CUBEFLAT_DUCKDB_HEADER_VERSION}/duckdb_build/src/include")
  file(ARCHIVE_EXTRACT INPUT "${cubeflat_duckdb_package}" DESTINATION "${unpacked}"
       PATTERNS "${inner}/duckdb.h" "${inner}/duckdb_extension.h")
  file(MAKE_DIRECTORY "${CUBEFLAT_DUCKDB_INCLUDE_DIR}")
  foreach(header duckdb.h duckdb_extension.h)
    if(NOT EXISTS "${unpacked}/${inner}/${header}")
      message(FATAL_ERROR "DuckDB's source package ${cubeflat_duckdb_package} holds no ${inner}/${header}")
    endif()
    file(COPY "${unpacked}/${inner}/${header}" DESTINATION "${CUBEFLAT_DUCKDB_INCLUDE_DIR}")
  endforeach()
  file(REMOVE_RECURSE "${unpacked}")
  file(WRITE "${cubeflat_stamp}" "")
endif()
