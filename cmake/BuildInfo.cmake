# Build identity compiled into the worker: commit, dirty flag, build time,
# profile and controller protocol revision.
#
# A script runs at every build and rewrites the generated source only when
# one of its inputs (commit, dirty flag, profile, protocol revision) changed,
# so the build time is the time of that change and an unchanged tree does not
# relink. The generated source lives in the build tree.

find_package(Git QUIET)

string(SHA256 _mrvn_default_protocol_revision "gpu-morvane controller protocol 1")
set(MRVN_PROTOCOL_REVISION "${_mrvn_default_protocol_revision}" CACHE STRING
    "Controller protocol revision (64 lowercase hexadecimal digits)")
if(NOT MRVN_PROTOCOL_REVISION MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "MRVN_PROTOCOL_REVISION must be 64 lowercase hexadecimal digits")
endif()
string(LENGTH "${MRVN_PROTOCOL_REVISION}" _mrvn_rev_len)
if(NOT _mrvn_rev_len EQUAL 64)
  message(FATAL_ERROR "MRVN_PROTOCOL_REVISION must be 64 lowercase hexadecimal digits")
endif()

set(MRVN_BUILD_INFO_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build_info_stamp.cmake)

# mrvn_add_build_info(<target>): compiles the generated values into <target>.
function(mrvn_add_build_info target)
  set(out ${CMAKE_BINARY_DIR}/generated/build_info_values.cpp)
  set(git "")
  if(GIT_FOUND)
    set(git ${GIT_EXECUTABLE})
  endif()
  add_custom_target(${target}_build_info
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DOUTPUT=${out}
      -DGIT_EXECUTABLE=${git}
      -DPROFILE=$<IF:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,release,debug>
      -DPROTOCOL_REVISION=${MRVN_PROTOCOL_REVISION}
      -P ${MRVN_BUILD_INFO_SCRIPT}
    BYPRODUCTS ${out}
    COMMENT "Checking the build identity"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${target}_build_info)
endfunction()
