# Every third-party library comes from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
# Every program that signs or checks an event (tw, git's signing helper, the
# harness) would load it at each start: it is linked from Debian's static
# archive, as are the libraries below.
find_library(TW_SECP256K1_ARCHIVE NAMES libsecp256k1.a)
if(TW_SECP256K1_ARCHIVE)
  add_library(tw_secp256k1 STATIC IMPORTED)
  set_target_properties(tw_secp256k1 PROPERTIES IMPORTED_LOCATION ${TW_SECP256K1_ARCHIVE}
                                                INTERFACE_INCLUDE_DIRECTORIES "${SECP256K1_INCLUDE_DIRS}")
else()
  add_library(tw_secp256k1 INTERFACE IMPORTED)
  target_link_libraries(tw_secp256k1 INTERFACE PkgConfig::SECP256K1)
endif()
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Programs start faster with fewer shared C++ libraries to load and bind
# (agents run `tw` for every message): Boost.URL and yaml-cpp, which Debian
# also ships as static archives, are linked statically, and spdlog is
# compiled into platform_core.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
if(TW_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
# Used by the higher layers only.
find_package(tomlplusplus QUIET)
find_package(yaml-cpp QUIET)
find_library(TW_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
if(TARGET yaml-cpp AND TW_YAML_CPP_ARCHIVE)
  add_library(tw_yaml_cpp STATIC IMPORTED)
  get_target_property(tw_yaml_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(tw_yaml_cpp PROPERTIES IMPORTED_LOCATION ${TW_YAML_CPP_ARCHIVE})
  if(tw_yaml_includes)
    set_target_properties(tw_yaml_cpp PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${tw_yaml_includes}")
  endif()
elseif(TARGET yaml-cpp)
  add_library(tw_yaml_cpp INTERFACE IMPORTED)
  target_link_libraries(tw_yaml_cpp INTERFACE yaml-cpp)
endif()
find_package(date QUIET)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The built-in rg search runs in the tw-dev-mcp front, started for every
# search an agent types: RE2 is linked from its static archive, so that
# start costs no extra shared library to load and bind.
find_library(TW_RE2_ARCHIVE NAMES libre2.a)
if(TW_RE2_ARCHIVE)
  add_library(tw_re2 STATIC IMPORTED)
  set_target_properties(tw_re2 PROPERTIES IMPORTED_LOCATION ${TW_RE2_ARCHIVE}
                                          INTERFACE_INCLUDE_DIRECTORIES "${RE2_INCLUDE_DIRS}")
  target_link_libraries(tw_re2 INTERFACE Threads::Threads)
else()
  add_library(tw_re2 INTERFACE IMPORTED)
  target_link_libraries(tw_re2 INTERFACE PkgConfig::RE2)
endif()
pkg_check_modules(VIPS QUIET IMPORTED_TARGET vips-cpp)
