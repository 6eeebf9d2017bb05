/* SPDX-License-Identifier: MIT */
# The entry of a .COM: DOS loads it at offset 100h with CS = DS = ES = SS
# on the program segment prefix and the stack at the segment's top. The
# compiled code addresses memory with 32-bit registers, so the stack
# pointer's upper half is cleared; DOS does not clear memory, so the
# zero-initialised data is cleared here before the program starts.
        .code16
        .section .text.start, "ax", @progbits
        .globl _start
_start:
        cld
        movzwl  %sp, %esp
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        calll   RealDosMain
        movw    $0x4CFF, %ax
        int     $0x21
