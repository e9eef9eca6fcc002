/* Everything in SDRAM from 0x0c000000, the vectors first. */
ENTRY(reset)
__low_vectors = 0x80;
SECTIONS {
  . = 0x0c000000;
  .text : { KEEP(*(.text.vectors)) *(.text*) *(.rodata*) }
  .data : { *(.data*) }
  .bss : { __bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end = .; }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
