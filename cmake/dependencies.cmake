# Dependencies installed from Debian packages (tools/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(double-conversion QUIET CONFIG)
if(NOT TARGET double-conversion::double-conversion)
  find_library(DOUBLE_CONVERSION_LIB double-conversion REQUIRED)
  add_library(double-conversion::double-conversion UNKNOWN IMPORTED)
  set_target_properties(double-conversion::double-conversion PROPERTIES
                        IMPORTED_LOCATION ${DOUBLE_CONVERSION_LIB})
endif()
find_package(SQLite3 REQUIRED)
