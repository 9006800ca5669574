# Compiler launcher, sanitizers and linker choices shared by every target.
find_program(MRVN_CCACHE ccache)
if(MRVN_CCACHE)
  # Cache entries are keyed by paths relative to the source tree (base_dir),
  # and the objects carry those relative paths (the prefix map below), so a
  # clone in another folder hits the entries an earlier clone left. The
  # precompiled header is cached too (pch_defines, time_macros): its users
  # hit as long as the header they include is the cached one.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${MRVN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
# Paths in debug information, __FILE__ and source locations are relative to
# the source tree, whichever folder it was built in.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(MRVN_TSAN AND MRVN_ASAN)
  message(FATAL_ERROR "MRVN_TSAN and MRVN_ASAN cannot be combined")
endif()
if(MRVN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MRVN_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16)")
  endif()
  if(MRVN_TSAN OR MRVN_ASAN)
    message(FATAL_ERROR "MRVN_FUZZ brings its own sanitizers")
  endif()
  # libstdc++ 12 offers <expected> only when __cpp_concepts says C++20
  # concepts are complete, which clang 16 does not yet claim.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MRVN_TSAN)
  # Asio's atomic fences make GCC 12 warn under TSan (-Wtsan).
  # Line tables are all a sanitizer report needs; full debug information
  # makes the heaviest units take twice the memory and time to compile.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -g1)
  add_link_options(-fsanitize=thread)
endif()
if(MRVN_ASAN)
  # GCC 12 reports false maybe-uninitialized inside <regex> (and other
  # inlined library code) once the sanitizers instrument it.
  # UBSan's null, alignment and vptr checks instrument every dereference and
  # member call and make compiles three times slower; AddressSanitizer
  # reports a null dereference itself. -O1 is the sanitizers' usual level
  # and compiles at half the cost of -O2.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,vptr -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# Faster links where available. lld 16 is preferred to an older default
# ld.lld: it marks packed relative relocations with the version dependency
# the C library requires (MRVN_LINKER_PACKS_RELOCS). GCC 12 has no
# --ld-path, so it finds lld 16 as `ld.lld` in a directory of the build tree
# named with -B.
include(CheckCXXSourceCompiles)
find_program(MRVN_MOLD mold)
find_program(MRVN_LLD16 ld.lld-16)
find_program(MRVN_LLD ld.lld)
set(MRVN_LINKER_PACKS_RELOCS OFF)
if(MRVN_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(MRVN_LLD16)
  set(_mrvn_lld_dir ${CMAKE_BINARY_DIR}/linker)
  file(MAKE_DIRECTORY ${_mrvn_lld_dir})
  file(CREATE_LINK ${MRVN_LLD16} ${_mrvn_lld_dir}/ld.lld SYMBOLIC)
  add_link_options(-B${_mrvn_lld_dir}/ -fuse-ld=lld)
  set(MRVN_LINKER_PACKS_RELOCS ON)
elseif(MRVN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Compressed debug sections keep the many statically linked test programs
# at a third of their size; both linkers compress on all cores.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:--compress-debug-sections=zlib" MRVN_LINKER_COMPRESSES_DEBUG)
if(MRVN_LINKER_COMPRESSES_DEBUG)
  add_link_options("LINKER:--compress-debug-sections=zlib")
endif()
