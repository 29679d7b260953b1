/* Entry: the ROM jumps here on its own stack with its interrupts possibly live. */
    .section .text.entry, "ax"
    .option push
    .option arch, +zicsr
    .globl stub_start
stub_start:
    /* Machine interrupts off: the ROM's receive interrupt must not take our bytes. */
    csrci mstatus, 8
    .option pop
    la a0, _bss_start
    la a1, _bss_end
1:  bgeu a0, a1, 2f
    sw zero, 0(a0)
    addi a0, a0, 4
    j 1b
2:  la sp, stub_stack_top
    call stub_main
3:  j 3b

/* The stub's own stack; the ROM's stays untouched once we are running. */
    .section .bss.stack, "aw", @nobits
    .balign 16
    .globl stub_stack_bottom
stub_stack_bottom:
    .space 8192
    .globl stub_stack_top
stub_stack_top:
