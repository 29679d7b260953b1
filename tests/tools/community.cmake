# The simulated community site's own tests.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(community_test community_test.cpp)
target_link_libraries(community_test PRIVATE ovelio_community ovelio_device ovelio_firmware ovelio_warnings
  PkgConfig::HTTPLIB ZLIB::ZLIB GTest::gtest_main)
gtest_discover_tests(community_test DISCOVERY_TIMEOUT 30)
