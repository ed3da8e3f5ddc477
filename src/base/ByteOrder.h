// Big-endian encoding of integers and IEEE-754 numbers into byte buffers and
// back. Every binary model file is written and read field by field through
// these helpers, so that the layout never depends on the host machine and no
// struct is ever written or read whole. The caller guarantees the room.
#ifndef ORVANE_BYTEORDER_H
#define ORVANE_BYTEORDER_H

#include <cstdint>
#include <cstring>

static_assert(sizeof(float) == 4 && sizeof(double) == 8,
              "the model files hold 4-byte singles and 8-byte doubles");

inline void PutU16BE(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutU32BE(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void PutU64BE(uint8_t *p, uint64_t v) {
  PutU32BE(p, static_cast<uint32_t>(v >> 32));
  PutU32BE(p + 4, static_cast<uint32_t>(v));
}

inline void PutI16BE(uint8_t *p, int16_t v) { PutU16BE(p, static_cast<uint16_t>(v)); }
inline void PutI32BE(uint8_t *p, int32_t v) { PutU32BE(p, static_cast<uint32_t>(v)); }

inline void PutF32BE(uint8_t *p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU32BE(p, bits);
}

inline void PutF64BE(uint8_t *p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU64BE(p, bits);
}

inline uint16_t GetU16BE(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetU32BE(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t GetU64BE(const uint8_t *p) {
  return (static_cast<uint64_t>(GetU32BE(p)) << 32) | GetU32BE(p + 4);
}

inline int16_t GetI16BE(const uint8_t *p) { return static_cast<int16_t>(GetU16BE(p)); }
inline int32_t GetI32BE(const uint8_t *p) { return static_cast<int32_t>(GetU32BE(p)); }

// Bit-exact: NaN payloads and signed zeros come back as they were stored.
inline float GetF32BE(const uint8_t *p) {
  uint32_t bits = GetU32BE(p);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline double GetF64BE(const uint8_t *p) {
  uint64_t bits = GetU64BE(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

#endif
