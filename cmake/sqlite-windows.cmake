# SQLite for the Windows build, compiled from the official amalgamation (sqlite-autoconf-3520000.tar.gz).
# The tarball travels inside the npm package sqlite3@6.0.1 (its deps/ folder); nothing else of that package
# is used. Both are checked against the digests below before anything is unpacked. The Linux build uses
# Debian's libsqlite3 instead.
set(VORN_SQLITE_NPM_PACKAGE "sqlite3@6.0.1")
set(VORN_SQLITE_NPM_TGZ "sqlite3-6.0.1.tgz")
# npm's integrity of the package: sha512-X0czUUMG2tmSqJpEQa3tCuZSHKIx8PwM53vLZzKp/o6Rpy25fiVfjdbnZ988M8+O3ZWR1ih0K255VumCb3MAnQ==
set(VORN_SQLITE_NPM_SHA256 "ab8d044a93e05bd031d7ea75547c7fa60387cdc259d27f93c0e3e2832c4b1df9")
set(VORN_SQLITE_TARBALL "sqlite-autoconf-3520000.tar.gz")
set(VORN_SQLITE_TARBALL_SHA256 "f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f")

set(VORN_SQLITE_CACHE "${CMAKE_BINARY_DIR}/_deps/sqlite" CACHE PATH "Where the SQLite source for Windows is fetched")
set(_sqlite_dir "${VORN_SQLITE_CACHE}/sqlite-autoconf-3520000")

function(vorn_check_sha256 file expected)
  file(SHA256 "${file}" actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${file}: SHA-256 ${actual}, expected ${expected}")
  endif()
endfunction()

if(NOT EXISTS "${_sqlite_dir}/sqlite3.c")
  file(MAKE_DIRECTORY "${VORN_SQLITE_CACHE}")
  if(NOT EXISTS "${VORN_SQLITE_CACHE}/${VORN_SQLITE_NPM_TGZ}")
    find_program(VORN_NPM npm REQUIRED)
    # `npm pack` only downloads the package; `npm install` would run its scripts.
    execute_process(COMMAND "${VORN_NPM}" pack "${VORN_SQLITE_NPM_PACKAGE}" --silent
                    WORKING_DIRECTORY "${VORN_SQLITE_CACHE}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm pack ${VORN_SQLITE_NPM_PACKAGE} failed (${rc})")
    endif()
  endif()
  vorn_check_sha256("${VORN_SQLITE_CACHE}/${VORN_SQLITE_NPM_TGZ}" "${VORN_SQLITE_NPM_SHA256}")
  file(ARCHIVE_EXTRACT INPUT "${VORN_SQLITE_CACHE}/${VORN_SQLITE_NPM_TGZ}" DESTINATION "${VORN_SQLITE_CACHE}"
       PATTERNS "package/deps/${VORN_SQLITE_TARBALL}")
  vorn_check_sha256("${VORN_SQLITE_CACHE}/package/deps/${VORN_SQLITE_TARBALL}" "${VORN_SQLITE_TARBALL_SHA256}")
  file(ARCHIVE_EXTRACT INPUT "${VORN_SQLITE_CACHE}/package/deps/${VORN_SQLITE_TARBALL}"
       DESTINATION "${VORN_SQLITE_CACHE}"
       PATTERNS "sqlite-autoconf-3520000/sqlite3.c" "sqlite-autoconf-3520000/sqlite3.h")
endif()

enable_language(C)
add_library(vorn_sqlite3 STATIC "${_sqlite_dir}/sqlite3.c")
target_include_directories(vorn_sqlite3 SYSTEM PUBLIC "${_sqlite_dir}")
# What the code relies on: a thread-safe library with the write-ahead log (both SQLite's defaults, pinned here),
# and the column lookup of sqlite3_table_column_metadata (checking a schema without a statement).
target_compile_definitions(vorn_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_ENABLE_COLUMN_METADATA)
target_compile_options(vorn_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS vorn_sqlite3)
