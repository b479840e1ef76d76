# Every third-party dependency, found once, exposed as a target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.9 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(Boost 1.74 REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(LIBRE REQUIRED IMPORTED_TARGET libre)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

include(${CMAKE_CURRENT_LIST_DIR}/ThirdParty.cmake)

add_library(vexa_pqxx INTERFACE)
target_link_libraries(vexa_pqxx INTERFACE PkgConfig::PQXX PkgConfig::LIBPQ)
add_library(vexa::pqxx ALIAS vexa_pqxx)

add_library(vexa_boost INTERFACE)
target_link_libraries(vexa_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vexa_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
add_library(vexa::boost ALIAS vexa_boost)

add_library(vexa::re ALIAS PkgConfig::LIBRE)
add_library(vexa::uuid ALIAS PkgConfig::UUID)
add_library(vexa::systemd ALIAS PkgConfig::SYSTEMD)

# The benchmarks share the tests' fixtures, whose temporary folders are
# GoogleTest's (tests/support).
if(VEXA_BUILD_TESTS OR VEXA_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(VEXA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
