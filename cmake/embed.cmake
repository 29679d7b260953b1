# ovelio_embed(TARGET <lib> NAME <function> FILE <path> NAMESPACE <ns>)
# Carries a file's bytes inside the program: defines `std::span<const unsigned char> ns::function()`.
# The assembler's .incbin pulls the bytes in, so even multi-megabyte files cost no build time.
function(ovelio_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;FILE;NAMESPACE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAMESPACE}_${E_NAME}.cpp)
  string(REPLACE "::" "_" sym "ovelio_embed_${E_NAMESPACE}_${E_NAME}")
  file(CONFIGURE OUTPUT ${out} CONTENT [=[
#include <span>
__asm__(".section .rodata\n.balign 16\n.global @sym@_begin\n@sym@_begin:\n.incbin \"@E_FILE@\"\n.global @sym@_end\n@sym@_end:\n.byte 0\n.previous\n");
extern "C" const unsigned char @sym@_begin[];
extern "C" const unsigned char @sym@_end[];
namespace @E_NAMESPACE@ {
std::span<const unsigned char> @E_NAME@() { return {@sym@_begin, @sym@_end}; }
}
]=] @ONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${E_FILE})
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
