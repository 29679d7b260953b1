# A quicker build of the tests' own code, for CI: the code under test keeps the build type's
# flags, while the test programs are compiled without optimisation and with line tables only
# (failures and sanitizer reports still name the line), and every test program reuses one
# precompiled header of the heavy headers they all include. Each test program's files are compiled
# as one unit, so the templates they share are instantiated and compiled once per program.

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
      endif()
    endforeach()
  endforeach()
endfunction()
