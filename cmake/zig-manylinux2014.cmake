# Builds for manylinux2014 (x86_64, glibc 2.17) with Zig's compilers: every binary links only
# the libraries that glibc 2.17 provides. Used by scripts/build_wheel.sh; zlib and libdeflate
# come from third_party/ (KORVEL_VENDORED_COMPRESSION), built for the same target.
set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(KORVEL_VENDORED_COMPRESSION ON CACHE BOOL "" FORCE)
# The system's libcrypto is built for the build machine's glibc: until one is built for this
# target, wheels refuse encrypted files with a clear error.
set(KORVEL_ENCRYPTION OFF CACHE BOOL "" FORCE)
# Zig links its libc++ and compiler runtime statically by itself.
set(KORVEL_ZIG_TARGET ON)
