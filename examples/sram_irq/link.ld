/* An image for the monitor: in SDRAM, entered at main. */
ENTRY(main)
SECTIONS {
  . = 0x0c000000;
  .text : { *(.text*) *(.rodata*) }
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
