/* SPDX-License-Identifier: MIT */
/* A .COM image: one segment, loaded at offset 100h, the start-up code
   first; the zero-initialised data follows the image and is not stored. */
ENTRY(_start)
SECTIONS
{
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { __init_array_start = .; KEEP(*(.init_array .init_array.*)) __init_array_end = .; }
  __image_end = .;
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
/* The start-up code runs no constructors: every object must be constant
   initialised. The stack needs room above the data (4 KB). */
ASSERT(__init_array_end == __init_array_start, "a static object needs a constructor")

ASSERT(__bss_end <= 0xF000, "code and data leave less than 4 KB of stack in the segment")
