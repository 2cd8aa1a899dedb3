# Compiler settings shared by every tree: g++ with libstdc++ (the default, and the only
# one that builds the Qt shell, since Debian's Qt is a libstdc++ build) and clang with
# libc++ (the standard library of the macOS target).
include(CheckCXXSourceCompiles)

option(ZUN_WARNINGS_AS_ERRORS "Turn compiler warnings into errors" OFF)
set(ZUN_SANITIZE "" CACHE STRING "Sanitizers for every target: empty, 'address,undefined' or 'thread'")

# Which standard library the compiler uses with the flags given.
check_cxx_source_compiles([[
#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() { return 0; }
]] ZUN_LIBCXX)

# The project's warning set.
set(ZUN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough)
if(ZUN_WARNINGS_AS_ERRORS)
  list(APPEND ZUN_WARNING_FLAGS -Werror)
endif()

if(ZUN_SANITIZE)
  # Every object, including third-party code built here, so that the runtime sees all
  # allocations and synchronisation. A report ends the process.
  add_compile_options(-fsanitize=${ZUN_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZUN_SANITIZE})
endif()

# Warnings are a directory option so that every target of the project gets them;
# tests/CMakeLists.txt leaves them out for GoogleTest, which is not the project's code.
add_compile_options(${ZUN_WARNING_FLAGS})
