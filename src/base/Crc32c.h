// CRC-32C (the Castagnoli polynomial, as iSCSI and ext4 use it) of a byte
// range, continued over several calls: the checksums of a model's files.
// The processor's CRC instruction where it has one, else eight table
// lookups per eight bytes; both give the same value.
#ifndef ORVANE_CRC32C_H
#define ORVANE_CRC32C_H

#include <cstddef>
#include <cstdint>

// The CRC of `data` continued from `crc` (0 to start): Crc32c(Crc32c(0, a),
// b) is the CRC of a followed by b. Crc32c(0, "123456789", 9) is 0xe3069283.
uint32_t Crc32c(uint32_t crc, const void *data, size_t n);

// The same by tables alone, whatever the processor has: what Crc32c gives
// where the instruction is missing (and what tests hold it against).
uint32_t Crc32cPortable(uint32_t crc, const void *data, size_t n);

#endif
