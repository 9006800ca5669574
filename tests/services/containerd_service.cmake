# The private containerd of a test run (containerd-start.sh beside this
# file): one per build tree, started by the CTest fixture "containerd"
# before the first test that needs it and stopped after the last.
include_guard(DIRECTORY)
include(${CMAKE_CURRENT_LIST_DIR}/docker_service.cmake)

string(SHA1 _mrvn_cd_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_mrvn_cd_hash}" 0 12 _mrvn_cd_hash)
# Short: the daemon's sockets live below it.
set(MRVN_CONTAINERD_SERVICE_DIR "/tmp/mrvn-cd-${_mrvn_cd_hash}")
set(MRVN_TEST_CONTAINERD_SOCKET "${MRVN_CONTAINERD_SERVICE_DIR}/containerd.sock")

# mrvn_containerd_test(<name> SOURCES ... [DEPS ...] [DOCKER])
# A test binary whose tests use the daemon: labelled integration, with
# MRVN_TEST_CONTAINERD_SOCKET. DOCKER: its tests also use the private Docker
# daemon (fixture "dockerd", MRVN_TEST_DOCKER_HOST, one at a time); the
# binary is then one CTest test (discovered tests cannot carry two fixtures).
function(mrvn_containerd_test name)
  cmake_parse_arguments(ARG "DOCKER" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  mrvn_common(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(socket_env "MRVN_TEST_CONTAINERD_SOCKET=${MRVN_TEST_CONTAINERD_SOCKET}")
  if(ARG_DOCKER)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS integration
      TIMEOUT 300
      FIXTURES_REQUIRED "containerd;dockerd"
      RESOURCE_LOCK dockerd
      ENVIRONMENT "${socket_env};MRVN_TEST_DOCKER_HOST=${MRVN_TEST_DOCKER_HOST}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES
        LABELS integration
        TIMEOUT 300
        FIXTURES_REQUIRED containerd
        ENVIRONMENT "${socket_env}")
  endif()
endfunction()
