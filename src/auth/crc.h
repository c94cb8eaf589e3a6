// CRC-32, CRC-32C and CRC-64/NVME, incremental and over files: slicing-by-8 tables, and
// carry-less multiplication or the crc32 instruction where the CPU has them (auth/hash_cpu);
// every path gives the same results.
#pragma once
#include <cstddef>
#include <cstdint>

#include "auth/hash_cpu.h"

// Continues a CRC-32 (pass 0 to start; the result of one call feeds the next).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
// Continues a CRC-32C (Castagnoli, reflected 0x82F63B78) the same way.
uint32_t crc32c_update(uint32_t crc, const void* data, size_t len);
// Continues a CRC-64/NVME (reflected 0x9A6C9329AC4BC9B5, init and xorout all ones) the same way.
uint64_t crc64nvme_update(uint64_t crc, const void* data, size_t len);
// CRC-32 of a whole file; 0, or -1 when it cannot be opened.
int crc32_file(const char* path, uint32_t* out);

// The code paths the dispatch chooses from.
// The portable (slicing-by-8) CRC-32, whatever the CPU offers.
uint32_t crc32_update_portable(uint32_t crc, const void* data, size_t len);
// The portable (slicing-by-8) CRC-32C, whatever the CPU offers.
uint32_t crc32c_update_portable(uint32_t crc, const void* data, size_t len);
// The portable (slicing-by-8) CRC-64/NVME, whatever the CPU offers.
uint64_t crc64nvme_update_portable(uint64_t crc, const void* data, size_t len);
#ifdef QS3_HASH_X86
// CRC-32 by carry-less multiplication (only where the CPU has it).
uint32_t crc32_update_clmul(uint32_t crc, const void* data, size_t len);
// CRC-32C by the SSE4.2 crc32 instruction (only where the CPU has it).
__attribute__((target("sse4.2"))) uint32_t crc32c_update_sse42(uint32_t crc, const void* data, size_t len);
// CRC-64/NVME by carry-less multiplication (only where the CPU has it).
uint64_t crc64nvme_update_clmul(uint64_t crc, const void* data, size_t len);
#endif
