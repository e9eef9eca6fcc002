/* Code and constants in the flash at 0, data and bss in SDRAM. */
ENTRY(_start)
MEMORY {
  flash (rx) : ORIGIN = 0x00000000, LENGTH = 2M
  sdram (rwx) : ORIGIN = 0x0c000000, LENGTH = 8M
}
SECTIONS {
  /* The start-up copies .data a word at a time: its flash copy is aligned,
     as the ARM7TDMI rotates a word loaded from an unaligned address. */
  .text : { KEEP(*(.text.start)) *(.text*) *(.rodata*) . = ALIGN(4); } > flash
  .data : ALIGN(4) { __data_start = .; *(.data*) . = ALIGN(4); __data_end = .; } > sdram AT> flash
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) : { __bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end = .; } > sdram
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
