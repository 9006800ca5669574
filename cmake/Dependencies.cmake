# Third-party packages, all from Debian.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
if(MRVN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MRVN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# Outbound HTTP(S).
find_package(CURL 7.85 REQUIRED)
# NFS version 3 client of the shared model origin (its RPC layer).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNFS REQUIRED IMPORTED_TARGET libnfs)
# TOML reader of containerd's configuration (toml++), used header-only in
# the one unit that reads it: Debian's shared build would be one more
# object to load at every start.
find_path(MRVN_TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(mrvn_tomlpp INTERFACE)
target_include_directories(mrvn_tomlpp SYSTEM INTERFACE ${MRVN_TOMLPP_INCLUDE_DIR})
# Regular expressions of engine failure rules (RE2: linear time, Perl-style
# syntax). Found directly: its pkg-config flags would not match the
# precompiled header.
find_path(MRVN_RE2_INCLUDE_DIR re2/re2.h REQUIRED)
find_library(MRVN_RE2_LIBRARY re2 REQUIRED)
add_library(mrvn_re2 INTERFACE)
target_include_directories(mrvn_re2 SYSTEM INTERFACE ${MRVN_RE2_INCLUDE_DIR})
target_link_libraries(mrvn_re2 INTERFACE ${MRVN_RE2_LIBRARY})
