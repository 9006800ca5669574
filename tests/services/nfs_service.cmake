# The private NFSv3 server of a test run (nfs-start.sh beside this file):
# one per build tree, started by the CTest fixture "nfs" before the first
# test that needs it and stopped after the last. It lives in a network
# namespace of its own; the tests of `mrvn_nfs_test` run inside it.
include_guard(DIRECTORY)

string(SHA1 _mrvn_nfs_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_mrvn_nfs_hash}" 0 12 _mrvn_nfs_hash)
set(MRVN_NFS_SERVICE_DIR "/tmp/mrvn-nfs-${_mrvn_nfs_hash}")

# mrvn_nfs_test(<name> SOURCES ... [DEPS ...] [SERIAL])
# A test binary whose tests use the server: labelled integration, run inside
# the server's network namespace by nfs-exec.sh, which also hands them the
# server: MRVN_TEST_NFS_HOST, MRVN_TEST_NFS_EXPORT, MRVN_TEST_NFS_MOUNT_PORT
# and MRVN_TEST_NFS_PORT; given build_paths::services_dir, the folder of
# the service scripts. SERIAL: tests that take the server away
# (nfs-restart.sh) and so run while no other test runs.
function(mrvn_nfs_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  mrvn_common(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test command (and the listing of the tests) goes through nfs-exec.sh.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/tests/services/nfs-exec.sh;${MRVN_NFS_SERVICE_DIR}")
  mrvn_build_paths(${name} services_dir "${PROJECT_SOURCE_DIR}/tests/services")
  set(_serial FALSE)
  if(ARG_SERIAL)
    set(_serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS integration
      TIMEOUT 300
      RUN_SERIAL ${_serial}
      FIXTURES_REQUIRED nfs)
endfunction()
