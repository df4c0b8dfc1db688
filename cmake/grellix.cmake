# Helpers shared by every directory's CMakeLists.txt.
#
#   grellix_library(base SOURCES error.cpp ... DEPS tl::expected PRIVATE_DEPS fmt::fmt)
#   grellix_test(base SOURCES error_test.cpp ... DEPS ... SEPARATE a_test.cpp)
#
# A library is grellix_<name>; its headers are included as "name/file.h".

set(GRELLIX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
if(GRELLIX_WERROR)
  list(APPEND GRELLIX_WARNINGS -Werror)
endif()
# gcc 12 at -O2 reports std::string concatenation and aggregates of strings as overlapping or
# uninitialised (gcc bugs 105329, 107919); unoptimised builds keep both diagnostics.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND GRELLIX_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>
       $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()

# Library sources are compiled in batches too (the third-party headers are parsed once per
# batch). A source whose file-local names clash with another file's of the same library is
# listed here and compiled alone (path from the project root).
set(GRELLIX_UNITY_SEPARATE
  src/adminui/harpoon.cpp src/base/json.cpp src/cli/admin_profiles_command.cpp
  src/cli/quarn_status_command.cpp src/cli/runtimes_command.cpp src/dispatcher/internal/forwarding.cpp src/harpoon/rewrite.cpp
  src/net/server.cpp src/net/url.cpp src/oauth/auth_server.cpp src/quarnappserver/protocol.cpp)

function(grellix_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(grellix_${name} STATIC ${A_SOURCES})
  set_target_properties(grellix_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(src IN LISTS A_SOURCES)
    cmake_path(ABSOLUTE_PATH src OUTPUT_VARIABLE abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST GRELLIX_UNITY_SEPARATE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(grellix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(grellix_${name} PRIVATE ${GRELLIX_WARNINGS})
  target_link_libraries(grellix_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# One test binary per library; each test case is its own ctest entry.
function(grellix_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;SEPARATE" ${ARGN})
  add_executable(grellix_${name}_test ${A_SOURCES} ${A_SEPARATE})
  # Test files share most of their headers (gtest, json, the package's own): compiled in
  # batches, each header is parsed once per batch instead of once per file. SEPARATE files
  # are compiled alone: their file-local helpers share names with another file's.
  set_target_properties(grellix_${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(A_SEPARATE)
    set_source_files_properties(${A_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_compile_options(grellix_${name}_test PRIVATE ${GRELLIX_WARNINGS})
  # gtest_discover_tests splits ENVIRONMENT lists, so the build tree reaches tests as a macro.
  target_compile_definitions(grellix_${name}_test PRIVATE
    GRELLIX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GRELLIX_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(grellix_${name}_test PRIVATE grellix_${name} ${A_DEPS}
                        GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(grellix_${name}_test
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
               ENVIRONMENT "GRELLIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
