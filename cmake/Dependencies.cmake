# Every dependency comes from a Debian package (scripts/setup.sh); nothing is downloaded at configure time.
find_package(PkgConfig REQUIRED)

# Static builds rebuild Botan's link line from its static libraries in cmake/StaticLink.cmake.
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)

find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TARNWICK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
