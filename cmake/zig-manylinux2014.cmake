# Builds for manylinux2014 (x86_64, glibc 2.17) with Zig's compilers: every binary links only
# the libraries that glibc 2.17 provides. Used by scripts/build_wheel.sh; zlib and libdeflate
# come from third_party/ (KORVEL_VENDORED_COMPRESSION), built for the same target, and
# libcrypto from the static archive that scripts/build_libcrypto.sh builds for it, named by
# the environment variable KORVEL_OPENSSL_ROOT (an environment variable, since the toolchain
# file is read again for each of CMake's test compilations).
set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(KORVEL_VENDORED_COMPRESSION ON CACHE BOOL "" FORCE)
if(DEFINED ENV{KORVEL_OPENSSL_ROOT})
  set(KORVEL_ENCRYPTION ON CACHE BOOL "" FORCE)
  # Named outright, so that no libcrypto of the build machine can be taken instead.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR "$ENV{KORVEL_OPENSSL_ROOT}")
  set(OPENSSL_INCLUDE_DIR "$ENV{KORVEL_OPENSSL_ROOT}/include" CACHE PATH "" FORCE)
  set(OPENSSL_CRYPTO_LIBRARY "$ENV{KORVEL_OPENSSL_ROOT}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
else()
  # The system's libcrypto is built for the build machine's glibc: without one built for this
  # target, the module refuses encrypted files with a clear error.
  set(KORVEL_ENCRYPTION OFF CACHE BOOL "" FORCE)
endif()
# Zig links its libc++ and compiler runtime statically by itself.
set(KORVEL_ZIG_TARGET ON)
