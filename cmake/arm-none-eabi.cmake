# Cross toolchain for the S3CEV40 firmware: Debian's gcc-arm-none-eabi (bare-metal ARM).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARM_NONE_EABI_PREFIX "arm-none-eabi-" CACHE STRING "Prefix of the bare-metal ARM tools")

find_program(ARM_NONE_EABI_GXX NAMES ${ARM_NONE_EABI_PREFIX}g++)
find_program(ARM_NONE_EABI_GCC NAMES ${ARM_NONE_EABI_PREFIX}gcc)
if(NOT ARM_NONE_EABI_GXX OR NOT ARM_NONE_EABI_GCC)
  message(FATAL_ERROR
    "The ARM cross compiler (${ARM_NONE_EABI_PREFIX}gcc / ${ARM_NONE_EABI_PREFIX}g++) was not "
    "found on PATH. Run `make deps` (or `sudo apt-get install gcc-arm-none-eabi`) and "
    "configure again.")
endif()

foreach(tool objcopy objdump size nm readelf)
  string(TOUPPER ${tool} TOOL)
  find_program(ARM_NONE_EABI_${TOOL} NAMES ${ARM_NONE_EABI_PREFIX}${tool})
  if(NOT ARM_NONE_EABI_${TOOL})
    message(FATAL_ERROR
      "${ARM_NONE_EABI_PREFIX}${tool} was not found on PATH (it comes with binutils-arm-none-eabi). "
      "Run `make deps` (or `sudo apt-get install gcc-arm-none-eabi`) and configure again.")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${ARM_NONE_EABI_GCC})
set(CMAKE_CXX_COMPILER ${ARM_NONE_EABI_GXX})
set(CMAKE_ASM_COMPILER ${ARM_NONE_EABI_GCC})
set(CMAKE_OBJCOPY ${ARM_NONE_EABI_OBJCOPY} CACHE FILEPATH "" FORCE)
set(CMAKE_OBJDUMP ${ARM_NONE_EABI_OBJDUMP} CACHE FILEPATH "" FORCE)
set(CMAKE_NM ${ARM_NONE_EABI_NM} CACHE FILEPATH "" FORCE)
set(CMAKE_READELF ${ARM_NONE_EABI_READELF} CACHE FILEPATH "" FORCE)
set(CMAKE_SIZE ${ARM_NONE_EABI_SIZE} CACHE FILEPATH "" FORCE)

# No C runtime to link a test program against: probe the compiler with a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
