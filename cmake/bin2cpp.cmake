# Turns a binary file into a C++ array (the monitor ROM).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT}.tmp
  "// Generated from the monitor's assembly; do not edit.\n"
  "namespace vb {\n"
  "extern const unsigned char kMonitorRom[] = {${body}};\n"
  "extern const unsigned kMonitorRomSize = ${bytes};\n"
  "}  // namespace vb\n")
file(RENAME ${OUT}.tmp ${OUT})
