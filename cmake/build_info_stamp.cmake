# Writes the build identity source (cmake -P). Inputs: SOURCE_DIR, OUTPUT,
# GIT_EXECUTABLE (may be empty), PROFILE, PROTOCOL_REVISION.

set(commit "0000000000000000000000000000000000000000")
set(dirty "false")

if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify --quiet HEAD
    RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" len)
    if(len EQUAL 40)
      set(commit "${head}")
    endif()
  endif()
  execute_process(
    COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
    RESULT_VARIABLE rc OUTPUT_VARIABLE status ERROR_QUIET)
  if(rc EQUAL 0 AND NOT status STREQUAL "")
    set(dirty "true")
  endif()
endif()

if(PROFILE STREQUAL "release")
  set(release "true")
else()
  set(release "false")
endif()

set(stamp "${commit} ${dirty} ${PROFILE} ${PROTOCOL_REVISION}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} previous LIMIT_COUNT 1 REGEX "^// stamp: ")
  if(previous STREQUAL "// stamp: ${stamp}")
    return()
  endif()
endif()

# One reading of the clock gives both forms of the same instant.
string(TIMESTAMP digits "%Y%m%d%H%M%S" UTC)
string(SUBSTRING "${digits}" 0 4 y)
string(SUBSTRING "${digits}" 4 2 mo)
string(SUBSTRING "${digits}" 6 2 d)
string(SUBSTRING "${digits}" 8 2 h)
string(SUBSTRING "${digits}" 10 2 mi)
string(SUBSTRING "${digits}" 12 2 s)
set(built_at "${y}-${mo}-${d}T${h}:${mi}:${s}Z")

file(WRITE ${OUTPUT}.new "// stamp: ${stamp}
// Generated at build time from the source tree; do not edit.
namespace mrvn::build_values {
extern const char kBuildId[] = \"${digits}-${commit}\";
extern const char kBuiltAt[] = \"${built_at}\";
extern const char kCommit[] = \"${commit}\";
extern const bool kDirty = ${dirty};
extern const bool kRelease = ${release};
extern const char kProtocolRevision[] = \"${PROTOCOL_REVISION}\";
}  // namespace mrvn::build_values
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
