// Four small workloads of the kind firmware spends its time in, built for
// ARMv4T at -O2 like the firmware. Each takes a pass count and returns a
// value that depends on every pass, so nothing can be optimised away.
#include <stdint.h>

#define PAGE_ALIGNED __attribute__((aligned(4096)))

uint32_t k_src[1024] PAGE_ALIGNED;
uint32_t k_dst[1024] PAGE_ALIGNED;
uint32_t k_fill[1024] PAGE_ALIGNED;

// Register arithmetic only: no loads, no stores, one backward branch.
uint32_t k_alu(uint32_t n) {
  uint32_t a = 1, b = 2, c = 3, d = 4;
  for (; n; --n) {
    a += b ^ (c << 3);
    b = (b >> 1) + d;
    c ^= a + 0x9e37u;
    d = d * 5u + a;
  }
  return a ^ b ^ c ^ d;
}

// A called function and data-dependent branches (a Collatz walk).
__attribute__((noinline, noipa)) static uint32_t k_step(uint32_t x) {
  return (x & 1u) ? 3u * x + 1u : x >> 1;
}

uint32_t k_branchy(uint32_t n) {
  uint32_t s = 0, x = 27;
  for (; n; --n) {
    x = k_step(x);
    if (x == 1u)
      x = 27u + (n & 63u);
    if (x < 100u)
      s += x;
    else if (x > 5000u)
      s ^= x;
    else
      s -= 1u;
  }
  return s;
}

// Fills 4 KB with word stores, n times.
uint32_t k_memset(uint32_t n) {
  for (; n; --n) {
    uint32_t* p = k_fill;
    for (unsigned i = 0; i < 1024; i += 4) {
      p[i] = n;
      p[i + 1] = n;
      p[i + 2] = n;
      p[i + 3] = n;
    }
  }
  return k_fill[1023];
}

// Copies 4 KB with eight-register ldm/stm, n times.
uint32_t k_copy(uint32_t n) {
  for (; n; --n) {
    k_src[n & 1023u] = n;
    const uint32_t* s = k_src;
    uint32_t* d = k_dst;
    uint32_t left = sizeof k_src / 32;
#ifdef __thumb__
    // Thumb's block transfers reach the low registers only: four at a time.
    left *= 2;
    __asm__ volatile(
        "1: ldmia %0!, {r3-r6}\n"
        "   stmia %1!, {r3-r6}\n"
        "   sub %2, #1\n"
        "   bne 1b\n"
        : "+l"(s), "+l"(d), "+l"(left)
        :
        : "r3", "r4", "r5", "r6", "memory", "cc");
#else
    __asm__ volatile(
        "1: ldmia %0!, {r3-r10}\n"
        "   stmia %1!, {r3-r10}\n"
        "   subs %2, %2, #1\n"
        "   bne 1b\n"
        : "+r"(s), "+r"(d), "+r"(left)
        :
        : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "memory", "cc");
#endif
  }
  return k_dst[1023];
}

uint32_t (*const k_table[4])(uint32_t) = {k_alu, k_branchy, k_memset, k_copy};
