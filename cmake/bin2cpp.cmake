# Turns a binary file into a C++ array: kNAME[] and kNAMESize (NAME defaults
# to MonitorRom).
if(NOT DEFINED NAME)
  set(NAME MonitorRom)
endif()
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT}.tmp
  "// Generated from the board's own assembly; do not edit.\n"
  "namespace vb {\n"
  "extern const unsigned char k${NAME}[] = {${body}};\n"
  "extern const unsigned k${NAME}Size = ${bytes};\n"
  "}  // namespace vb\n")
file(RENAME ${OUT}.tmp ${OUT})
