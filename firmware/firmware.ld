/*
 * Link map of the firmware image for the S3CEV40 board.
 *
 * The resident monitor loads every section at its own address (load address
 * = run address) and zeroes .bss, so there is no start-up copy code. From
 * 0x0c100000, in this order: code, read-only data, initialised data, the LCD
 * frame buffer .lcdbuffer (zeros carried in the image, not NOLOAD), and the
 * zero-initialised data.
 *
 * Image symbols read by the start-up report (their address is the value):
 *   _code_start               first address of the image and of the code
 *   _code_end = _data_start   first address after the code = start of .rodata
 *   _data_end = _image_end    first address after .bss (not rounded)
 *   _code_size                bytes of code
 *   _data_size                bytes of .rodata, .data and .bss, .lcdbuffer not counted
 *   _total_size               _code_size + _data_size
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(main)

SECTIONS
{
  . = 0x0c100000;

  .text :
  {
    _code_start = .;
    *(.text.startup .text.startup.*)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }

  .rodata :
  {
    _code_end = .;
    _data_start = .;
    *(.rodata .rodata.* .gnu.linkonce.r.*)
  }

  /*
   * Static constructor and destructor tables have no runtime here to run
   * them. They are kept (not discarded) only so that the build's image check
   * sees them and fails.
   */
  .preinit_array : { KEEP(*(.preinit_array*)) }
  .init_array : { KEEP(*(.init_array*)) }
  .fini_array : { KEEP(*(.fini_array*)) }
  .ctors : { KEEP(*(.ctors*)) }
  .dtors : { KEEP(*(.dtors*)) }

  .data :
  {
    /* The system's four words first: clk_normal, clk_slow, mclk, heap_base */
    *(.data.sys)
    *(.data .data.* .gnu.linkonce.d.*)
  }

  .lcdbuffer ALIGN(4) :
  {
    _lcdbuffer_start = .;
    KEEP(*(.lcdbuffer .lcdbuffer.*))
    _lcdbuffer_end = .;
  }

  .bss :
  {
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
  }

  _data_end = .;
  _image_end = .;

  _code_size = ABSOLUTE(_code_end) - ABSOLUTE(_code_start);
  _data_size = (ABSOLUTE(_data_end) - ABSOLUTE(_data_start))
               - (ABSOLUTE(_lcdbuffer_end) - ABSOLUTE(_lcdbuffer_start));
  _total_size = _code_size + _data_size;

  /* No exceptions and no unwinding: their tables have no use on the board */
  /DISCARD/ :
  {
    *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
    *(.ARM.extab .ARM.extab.* .gnu.linkonce.armextab.*)
    *(.eh_frame .eh_frame_hdr .gcc_except_table .gcc_except_table.*)
    *(.comment)
    *(.note .note.*)
  }
}
