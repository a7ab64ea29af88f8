# Dependencies installed from Debian packages (tools/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(double-conversion QUIET CONFIG)
if(NOT TARGET double-conversion::double-conversion)
  find_library(DOUBLE_CONVERSION_LIB double-conversion REQUIRED)
  add_library(double-conversion::double-conversion UNKNOWN IMPORTED)
  set_target_properties(double-conversion::double-conversion PROPERTIES
                        IMPORTED_LOCATION ${DOUBLE_CONVERSION_LIB})
endif()

# BoringSSL's libcrypto lives outside the default linker path: link it by
# full path and let binaries find it through their run path.
set(BORINGSSL_DIR /usr/lib/x86_64-linux-gnu/android)
add_library(boringssl::crypto SHARED IMPORTED)
set_target_properties(boringssl::crypto PROPERTIES
                      IMPORTED_LOCATION ${BORINGSSL_DIR}/libcrypto.so
                      INTERFACE_INCLUDE_DIRECTORIES /usr/include/android
                      INTERFACE_LINK_OPTIONS "LINKER:-rpath,${BORINGSSL_DIR}")

find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)

# Abseil ships its own CMake package files.
find_package(absl REQUIRED CONFIG)

# LevelDB's block cache, databases and environments, for their memory dumps.
find_package(leveldb REQUIRED CONFIG)
# Protocol buffers: the lite run time, and protoc to generate the messages'
# code at build time.
find_package(Protobuf REQUIRED)
