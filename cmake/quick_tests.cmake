# A quicker build of the tests' own code, for CI: the code under test keeps the build type's
# flags, while the test programs are compiled without optimisation and with line tables only
# (failures and sanitizer reports still name the line), and every test program reuses one
# precompiled header of the heavy headers they all include. Each test program's files are compiled
# as one unit, so the templates they share are instantiated and compiled once per program.
# Both hide a file that leaves out an include it needs (another file of the unit, or the
# precompiled header, brings it), which a plain build then fails on: the target check_includes
# compiles every file of the test programs on its own, for syntax only.

# Call before the test folders are added: their targets take these options.
macro(ovelio_quick_test_flags)
  add_compile_options(-O0 -g1)
endmacro()

# Call after the test folders are added, with those folders.
function(ovelio_quick_test_pch)
  add_library(ovelio_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(ovelio_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(ovelio_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
    <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <string> <thread> <vector>)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
        target_precompile_headers(${t} REUSE_FROM ovelio_test_pch)
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        ovelio_check_includes_of(${t})
      endif()
    endforeach()
  endforeach()
endfunction()

# Each file of a test program on its own, with the program's include paths, definitions and
# warnings but no precompiled header and no unit around it. -fsyntax-only writes no object, so the
# check runs whenever it is asked for; nothing else depends on it.
function(ovelio_check_includes_of t)
  if(NOT TARGET check_includes)
    add_custom_target(check_includes)
  endif()
  get_target_property(srcs ${t} SOURCES)
  get_target_property(dir ${t} SOURCE_DIR)
  get_target_property(libs ${t} LINK_LIBRARIES)
  # A file that several programs share is checked once.
  get_property(checked GLOBAL PROPERTY ovelio_checked_files)
  set(files "")
  foreach(s IN LISTS srcs)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
    if(abs MATCHES "\\.cpp$" AND NOT abs IN_LIST checked)
      list(APPEND files ${abs})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ovelio_checked_files ${files})
  if(NOT files)
    return()
  endif()
  add_library(${t}_alone OBJECT EXCLUDE_FROM_ALL ${files})
  target_link_libraries(${t}_alone PRIVATE ${libs})
  target_include_directories(${t}_alone PRIVATE $<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${t}_alone PRIVATE $<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>)
  target_compile_options(${t}_alone PRIVATE -fsyntax-only)
  set_target_properties(${t}_alone PROPERTIES UNITY_BUILD OFF)
  add_dependencies(check_includes ${t}_alone)
endfunction()
