include(GoogleTest)

# GCC 12 misreads Asio's coroutine frame allocator (a false -Wmismatched-new-delete).
set(TW_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# GCC 12 reports std::string copies as out of bounds in units that read a
# precompiled header (false positives of its array-bounds and string-op
# checks, which the same units read as text do not show): off where a
# precompiled header is used, kept everywhere else.
# A unit whose definitions differ from the header's reads it as text, with a
# warning rather than a failed build.
set(TW_PCH_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-error=invalid-pch)

# tw_add_library(name SOURCES a.cpp ... DEPS lib ...)
# Our libraries: warnings as errors, include root is src/.
function(tw_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# tw_add_program(name SOURCES ... DEPS ...)
function(tw_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # Start-up: relative relocations packed (applied as a bitmap, not one by
  # one) and no shared library loaded that nothing uses.
  target_link_options(${name} PRIVATE -Wl,-z,pack-relative-relocs -Wl,--as-needed)
endfunction()

# Every test executable reuses one precompiled header (cmake/pch/tests.hpp),
# built by this target with the same flags as the tests. Where a test's flags
# differ, the compiler ignores the precompiled form and reads the header as
# text: slower, never wrong.
function(tw_test_pch_target)
  if(TARGET tw_test_pch)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/tw_test_pch_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// the precompiled header's owner\n")
  endif()
  add_library(tw_test_pch OBJECT ${anchor})
  tw_test_target_flags(tw_test_pch)
  target_compile_options(tw_test_pch PRIVATE ${TW_PCH_WARNINGS})
  target_link_libraries(tw_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json
                        Boost::headers platform_core)
  target_precompile_headers(tw_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/tests.hpp)
endfunction()

# The flags every test source is compiled with.
function(tw_test_target_flags name)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${TW_WARNINGS} ${TW_TEST_OPTIMIZE})
  target_compile_definitions(${name} PRIVATE
    TW_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    TW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Sanitized code runs many times slower: a test sizes its heavy cases down
  # there (TW_SANITIZED), still past the bounds they prove.
  if(TW_SANITIZE)
    target_compile_definitions(${name} PRIVATE TW_SANITIZED=1)
  endif()
endfunction()

# tw_test_cost(var timeout) -- the cost ctest orders a first run by: a test
# whose time-out is above the default 120 s counts that time-out, others 0
# (their order of definition).
function(tw_test_cost var timeout)
  if(timeout GREATER 120)
    set(${var} ${timeout} PARENT_SCOPE)
  else()
    set(${var} 0 PARENT_SCOPE)
  endif()
endfunction()

# tw_add_gtest(name LABEL unit|integration|interop [TIMEOUT s] SOURCES ... DEPS ...
#              [NEEDS program...] [DEFINITIONS def...])
# Each GoogleTest case becomes a ctest test with the label and time-out.
# NEEDS names the programs the tests start: built first, where this tree
# builds them. A tree of unity builds (TW_UNITY) links the tests of one test
# folder (TW_TEST_GROUP) that share a label and a time-out into one
# executable, <folder>_<label>_tests, so that their files are compiled as one
# unit and linked once; ctest names stay the same. Elsewhere each call makes
# an executable of its own.
function(tw_add_gtest name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS;NEEDS;DEFINITIONS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # libvips brings definitions of its own (_REENTRANT) that the shared
  # precompiled header was not built with: such tests stay apart.
  set(vips OFF)
  if("PkgConfig::VIPS" IN_LIST A_DEPS)
    set(vips ON)
  endif()
  set(exe ${name})
  if(TW_UNITY AND TW_TEST_GROUP AND NOT vips)
    set(exe ${TW_TEST_GROUP}_${A_LABEL})
    if(NOT A_TIMEOUT EQUAL 120)
      string(APPEND exe _${A_TIMEOUT}s)
    endif()
    string(APPEND exe _tests)
  endif()
  set(sources)
  foreach(source IN LISTS A_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
  endforeach()
  if(TARGET ${exe})
    target_sources(${exe} PRIVATE ${sources})
  else()
    add_executable(${exe} ${sources})
    tw_test_target_flags(${exe})
    target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    if(TW_PCH AND NOT vips)
      tw_test_pch_target()
      target_precompile_headers(${exe} REUSE_FROM tw_test_pch)
      target_compile_options(${exe} PRIVATE ${TW_PCH_WARNINGS})
    endif()
    math(EXPR timeout "${A_TIMEOUT} * ${TW_TEST_TIMEOUT_SCALE}")
    # ctest starts the tests of highest cost first: a first run (a fresh
    # clone, CI) has no times of its own yet, and the groups with a time-out
    # of their own hold the tests that take minutes; started last, they
    # would end the run alone.
    tw_test_cost(cost ${A_TIMEOUT})
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${timeout} COST ${cost})
  endif()
  target_link_libraries(${exe} PRIVATE ${A_DEPS})
  if(A_DEFINITIONS)
    target_compile_definitions(${exe} PRIVATE ${A_DEFINITIONS})
  endif()
  foreach(program IN LISTS A_NEEDS)
    if(TARGET ${program})
      add_dependencies(${exe} ${program})
    endif()
  endforeach()
endfunction()

# tw_add_bench(name SOURCES ... DEPS ...) -- Google Benchmark, not run by ctest.
function(tw_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TW_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# tw_embed_text(target SYMBOL symbol FILE path) -- compiles a text file into a
# generated .cpp defining `extern const std::string_view symbol;` in namespace
# tw_embedded. The file is written when CMake configures (and again when the
# text changes, which configures anew), not by a build step: a source made by
# a build step holds the target's compile back until every library the target
# links is built, and Ninja then starts it among the last, so the largest
# units of a tree (tw_agent's) were compiled alone at its end.
function(tw_embed_text target)
  cmake_parse_arguments(A "" "SYMBOL;FILE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${A_SYMBOL}.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_FILE})
  file(READ ${A_FILE} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(text "#include <string_view>\nnamespace tw_embedded {\nstatic const char data_${A_SYMBOL}[] = {${bytes} 0};\nextern const std::string_view ${A_SYMBOL};\nconst std::string_view ${A_SYMBOL}(data_${A_SYMBOL}, ${len});\n}\n")
  # Written only when it changed, so a new configure recompiles nothing.
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
  endif()
  target_sources(${target} PRIVATE ${out})
endfunction()
