# The project's flasher stub, its real machine code run in an emulated CPU inside the simulated
# gadget, driven by the loader.
add_executable(emulated_stub_test emulated_stub_test.cpp emulated_rom_test.cpp frame_client.cpp)
target_link_libraries(emulated_stub_test PRIVATE ovelio_sim ovelio_esp ovelio_warnings GTest::gtest_main ZLIB::ZLIB OpenSSL::Crypto)
target_compile_definitions(emulated_stub_test PRIVATE
  OVELIO_FIRMWARE_DIR="${PROJECT_SOURCE_DIR}/src/factory/firmware")
gtest_discover_tests(emulated_stub_test)

# Figures (run by hand): build/tests/tools/emulated_stub_bench
add_executable(emulated_stub_bench emulated_stub_bench.cpp)
target_link_libraries(emulated_stub_bench PRIVATE ovelio_sim ovelio_esp ovelio_warnings ZLIB::ZLIB)
