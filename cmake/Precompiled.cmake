# Precompiled headers for the clang trees: the heavy headers nearly every source
# includes (nlohmann/json, GoogleTest, the larger standard headers) are parsed once per
# tree instead of once per source. One header is built for the back end's modules and
# the CLI, one for the tests; the other targets of each group reuse it, which works
# because a group shares its compile options. Only system headers go in, so editing the
# project's own headers never rebuilds a precompiled header.
#
# Not with g++: measured cold, the g++ tree built no faster with them (its headers are
# large to load), and at -O2 g++ 12 then reports -Warray-bounds inside libstdc++'s
# string code that it keeps quiet about otherwise.
option(ZUN_PRECOMPILE_HEADERS "Precompile the common system headers (clang)" ON)

set(ZUN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <system_error> <thread> <utility>
  <variant> <vector> <nlohmann/json.hpp>)

# clang's header records the files it was made from by absolute path and time. Without
# the times and with the files' text inside it, a header that ccache restores from
# another clone (or from a clone since removed) stays usable; scripts/lib/ccache-launch
# sets the rest that ccache needs.
set(_zun_pch_options "SHELL:-Xclang -fno-pch-timestamp" "SHELL:-Xclang -fmodules-embed-all-files")

# zun_precompile_headers(<owner> [HEADERS <header>...] [TARGETS <target>...]): <owner>
# builds the header from the common list and the extra headers, the targets reuse it.
function(zun_precompile_headers owner)
  if(NOT ZUN_PRECOMPILE_HEADERS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 _pch "" "" "HEADERS;TARGETS")
  target_precompile_headers(${owner} PRIVATE ${ZUN_PCH_HEADERS} ${_pch_HEADERS})
  target_compile_options(${owner} PRIVATE ${_zun_pch_options})
  foreach(target IN LISTS _pch_TARGETS)
    if(TARGET ${target} AND NOT target STREQUAL owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
      target_compile_options(${target} PRIVATE ${_zun_pch_options})
    endif()
  endforeach()
endfunction()

# Every back-end module (the static libraries named zun_* in the top folder) and the
# command-line companion share the header of zun_support.
function(zun_precompile_back_end)
  get_property(_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(_users)
  foreach(target IN LISTS _targets)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY" AND target MATCHES "^zun_")
      list(APPEND _users ${target})
    endif()
  endforeach()
  zun_precompile_headers(zun_support TARGETS ${_users} zun-velto-cli)
endfunction()
