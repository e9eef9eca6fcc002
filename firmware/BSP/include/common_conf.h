/* Build-time configuration of the console. */
#ifndef COMMON_CONF_H
#define COMMON_CONF_H

#define POOLING 0
#define INTERRUPT 1
#define DMA 2

#define UART0_BAUD_RATE 115200U
#define UART0_IO_METHOD POOLING

#endif
