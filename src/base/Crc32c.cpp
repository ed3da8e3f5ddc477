// CRC-32C by the SSE 4.2 instruction when the processor has it (checked
// once), by slicing-by-8 tables otherwise.
#include "base/Crc32c.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define ORVANE_CRC_X86 1
#endif

namespace {

const uint32_t kPoly = 0x82f63b78u;  // reflected Castagnoli polynomial

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ (kPoly & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};

uint32_t Sliced(uint32_t crc, const unsigned char *p, size_t n) {
  static const Tables tables;
  const auto &t = tables.t;
  while (n >= 8) {
    const uint32_t lo = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24) ^ crc;
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

// Multiplication modulo the polynomial, in the reflected bit order: a * b.
uint32_t MultModP(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = b & 1 ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^(8n) modulo the polynomial: what a CRC state is multiplied by when n
// zero bytes follow.
uint32_t ShiftOf(size_t n) {
  uint32_t x2k = 1u << 30;  // x^1
  for (int k = 0; k < 3; k++) x2k = MultModP(x2k, x2k);  // x^8
  uint32_t p = 1u << 31;  // x^0
  for (; n; n >>= 1) {
    if (n & 1) p = MultModP(x2k, p);
    x2k = MultModP(x2k, x2k);
  }
  return p;
}

#ifdef ORVANE_CRC_X86
__attribute__((target("sse4.2"))) uint64_t Run8(uint64_t c, const unsigned char *p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    memcpy(&v, p, 8);  // the instruction takes the bytes in memory order
    c = _mm_crc32_u64(c, v);
  }
  return c;
}

// The instruction has a latency of three cycles and a throughput of one:
// three streams over three consecutive blocks run side by side, and their
// states are joined by shifting each over the bytes that follow it.
__attribute__((target("sse4.2"))) uint32_t Hardware(uint32_t crc, const unsigned char *p, size_t n) {
  const size_t kBlock = 8192;
  static const uint32_t shift1 = ShiftOf(kBlock), shift2 = ShiftOf(2 * kBlock);
  uint64_t c = crc;
  while (n >= 3 * kBlock) {
    uint64_t a = c, b = 0, d = 0;
    for (size_t i = 0; i < kBlock; i += 8) {
      uint64_t va, vb, vd;
      memcpy(&va, p + i, 8);
      memcpy(&vb, p + kBlock + i, 8);
      memcpy(&vd, p + 2 * kBlock + i, 8);
      a = _mm_crc32_u64(a, va);
      b = _mm_crc32_u64(b, vb);
      d = _mm_crc32_u64(d, vd);
    }
    c = MultModP(shift2, static_cast<uint32_t>(a)) ^ MultModP(shift1, static_cast<uint32_t>(b)) ^
        static_cast<uint32_t>(d);
    p += 3 * kBlock;
    n -= 3 * kBlock;
  }
  c = Run8(c, p, n);
  p += n & ~static_cast<size_t>(7);
  n &= 7;
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool HaveHardware() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32c(uint32_t crc, const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  crc = ~crc;
#ifdef ORVANE_CRC_X86
  if (HaveHardware()) return ~Hardware(crc, p, n);
#endif
  return ~Sliced(crc, p, n);
}

uint32_t Crc32cPortable(uint32_t crc, const void *data, size_t n) {
  return ~Sliced(~crc, static_cast<const unsigned char *>(data), n);
}
