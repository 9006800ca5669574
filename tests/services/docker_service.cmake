# The private Docker daemon of a test run (dockerd-start.sh beside this
# file): one per build tree, started by the CTest fixture "dockerd" before
# the first test that needs it and stopped after the last.
include_guard(DIRECTORY)

string(SHA1 _mrvn_dk_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_mrvn_dk_hash}" 0 12 _mrvn_dk_hash)
# Short: the daemon's sockets live below it.
set(MRVN_DOCKER_SERVICE_DIR "/tmp/mrvn-dk-${_mrvn_dk_hash}")
set(MRVN_TEST_DOCKER_HOST "unix://${MRVN_DOCKER_SERVICE_DIR}/docker.sock")

# mrvn_docker_test(<name> SOURCES ... [DEPS ...])
# A test binary whose tests use the daemon: labelled integration, run one at
# a time (they share the daemon's containers), with MRVN_TEST_DOCKER_HOST.
function(mrvn_docker_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  mrvn_common(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS integration
      TIMEOUT 300
      FIXTURES_REQUIRED dockerd
      RESOURCE_LOCK dockerd
      ENVIRONMENT "MRVN_TEST_DOCKER_HOST=${MRVN_TEST_DOCKER_HOST}")
endfunction()
