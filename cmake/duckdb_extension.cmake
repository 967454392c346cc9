# The target cubeflat_duckdb_extension: the shared library of src/duckdb/ over the engine,
# followed by DuckDB's metadata footer (cmake/duckdb_footer.py), as
# ${CMAKE_BINARY_DIR}/cubeflat.duckdb_extension. Sets CUBEFLAT_DUCKDB_EXTENSION_FILES and,
# on x86-64 Linux, CUBEFLAT_DUCKDB_GCC4_FILE.
include(${CMAKE_CURRENT_LIST_DIR}/duckdb_headers.cmake)

# The C API version the extension asks for: the first stable one, so that every release
# from 1.2.0 on loads it.
set(CUBEFLAT_DUCKDB_API_VERSION v1.2.0)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(cubeflat_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(cubeflat_arch arm64)
else()
  message(FATAL_ERROR "CUBEFLAT_DUCKDB: no DuckDB platform name for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
if(APPLE)
  set(CUBEFLAT_DUCKDB_PLATFORM "osx_${cubeflat_arch}")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CUBEFLAT_DUCKDB_PLATFORM "linux_${cubeflat_arch}")
else()
  message(FATAL_ERROR "CUBEFLAT_DUCKDB: no DuckDB platform name for ${CMAKE_SYSTEM_NAME}")
endif()
set(CUBEFLAT_DUCKDB_PLATFORM "${CUBEFLAT_DUCKDB_PLATFORM}" CACHE STRING "DuckDB's name of the target platform")

find_package(Python 3 REQUIRED COMPONENTS Interpreter)

add_library(cubeflat_duckdb MODULE src/duckdb/extension.cpp)
target_include_directories(cubeflat_duckdb SYSTEM PRIVATE ${CUBEFLAT_DUCKDB_INCLUDE_DIR})
target_compile_definitions(cubeflat_duckdb PRIVATE DUCKDB_EXTENSION_NAME=cubeflat
    DUCKDB_BUILD_LOADABLE_EXTENSION)
target_link_libraries(cubeflat_duckdb PRIVATE cubeflat_engine)
target_compile_options(cubeflat_duckdb PRIVATE ${CUBEFLAT_WARNINGS})
# DuckDB's entry point macro defines its API table as {0}, which clang warns of.
set_source_files_properties(src/duckdb/extension.cpp PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# Only the entry point is seen by DuckDB; the C++ runtime is linked in, since a client
# process (R, the shell) may have none or another.
set_target_properties(cubeflat_duckdb PROPERTIES PREFIX "" OUTPUT_NAME cubeflat_duckdb
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(NOT APPLE AND NOT CUBEFLAT_SANITIZE)
  target_link_options(cubeflat_duckdb PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
endif()

function(cubeflat_duckdb_file output platform)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/duckdb_footer.py
            $<TARGET_FILE:cubeflat_duckdb> ${output} --platform ${platform}
            --api-version ${CUBEFLAT_DUCKDB_API_VERSION} --extension-version v${PROJECT_VERSION}
    DEPENDS cubeflat_duckdb ${CMAKE_CURRENT_SOURCE_DIR}/cmake/duckdb_footer.py
    COMMENT "DuckDB extension ${output} for ${platform}")
endfunction()

set(CUBEFLAT_DUCKDB_EXTENSION_FILES ${CMAKE_BINARY_DIR}/cubeflat.duckdb_extension)
cubeflat_duckdb_file(${CUBEFLAT_DUCKDB_EXTENSION_FILES} ${CUBEFLAT_DUCKDB_PLATFORM})
set(cubeflat_outputs ${CUBEFLAT_DUCKDB_EXTENSION_FILES})
# DuckDB's Linux builds for older C++ runtimes (its Python wheels up to 1.2) name the same
# platform linux_amd64_gcc4: the same library with that name in its footer, in a folder of
# that name.
if(CUBEFLAT_DUCKDB_PLATFORM STREQUAL "linux_amd64")
  set(CUBEFLAT_DUCKDB_GCC4_FILE ${CMAKE_BINARY_DIR}/linux_amd64_gcc4/cubeflat.duckdb_extension)
  cubeflat_duckdb_file(${CUBEFLAT_DUCKDB_GCC4_FILE} linux_amd64_gcc4)
  list(APPEND cubeflat_outputs ${CUBEFLAT_DUCKDB_GCC4_FILE})
endif()
add_custom_target(cubeflat_duckdb_extension ALL DEPENDS ${cubeflat_outputs})
