// qs3_hashbench: single-core throughput of the server's own MD5, SHA-256 and
// the CRCs over a buffer that stays in cache, the way body intake feeds them.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/crc.h"
#include "auth/hash_cpu.h"
#include "auth/md5.h"
#include "auth/sha256.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Times each digest by calling a feed callback on the same buffer again and again until the
// requested seconds have passed, then turns bytes into MiB/s. main fills one buffer, runs five
// such rounds one after another, and prints the rates as JSON or as a line of text. The digest
// states live in main and are captured by reference, so each round goes on from one running state
// and never restarts it.
template <typename F>
double measure_mib_s(double seconds, size_t piece, F feed) {
    uint64_t bytes = 0;
    auto t0 = clock_type::now();
    double el = 0;
    while (el < seconds) {
        // Sixteen pieces go between two clock reads, so that the cost of reading the clock stays
        // small against the hashing.
        for (int i = 0; i < 16; i++) feed(piece);
        bytes += 16 * (uint64_t)piece;
        el = std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    return (double)bytes / (1024.0 * 1024.0) / el;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 1.0;
    bool json = false;
    size_t piece = 256 * 1024;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--piece") && i + 1 < argc) piece = (size_t)strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--json")) json = true;
        else {
            fprintf(stderr, "usage: qs3_hashbench [--seconds S] [--piece BYTES] [--json]\n");
            return 2;
        }
    }
    // A zero piece would feed no bytes and a zero time would leave el at 0 for the division; the
    // upper bound is 64 MiB.
    if (seconds <= 0 || piece == 0 || piece > (64u << 20)) {
        fprintf(stderr, "qs3_hashbench: bad --seconds or --piece\n");
        return 2;
    }
    std::vector<uint8_t> buf(piece);
    for (size_t i = 0; i < piece; i++) buf[i] = (uint8_t)(i * 131 + 7);

    md5_ctx m;
    md5_init(&m);
    double md5 = measure_mib_s(seconds, piece, [&](size_t n) { md5_update(&m, buf.data(), n); });
    sha256_ctx s;
    sha256_init(&s);
    double sha = measure_mib_s(seconds, piece, [&](size_t n) { sha256_update(&s, buf.data(), n); });
    uint32_t crc = 0;
    double crc_mib = measure_mib_s(seconds, piece, [&](size_t n) { crc = crc32_update(crc, buf.data(), n); });
    uint64_t crc64 = 0;
    double crc64_mib = measure_mib_s(seconds, piece, [&](size_t n) { crc64 = crc64nvme_update(crc64, buf.data(), n); });
    // The switch is on for this round alone. The CRC-64 round above ran without it, so the two
    // figures can be compared.
    hash_force_portable(1);
    uint64_t crc64p = 0;
    double crc64p_mib =
        measure_mib_s(seconds, piece, [&](size_t n) { crc64p = crc64nvme_update(crc64p, buf.data(), n); });
    hash_force_portable(0);
    // 32 bytes hold the longer SHA-256 digest. The text report prints the results, which keeps the
    // work from being dropped as unused.
    uint8_t sink[32];
    md5_final(&m, sink);
    sha256_final(&s, sink);

    if (json)
        printf("{\"md5_mib_s\":%.1f,\"sha256_mib_s\":%.1f,\"crc32_mib_s\":%.1f,\"crc64nvme_mib_s\":%.1f,"
               "\"crc64nvme_portable_mib_s\":%.1f,\"piece\":%zu}\n",
               md5, sha, crc_mib, crc64_mib, crc64p_mib, piece);
    else
        printf("one core, %zu-byte pieces: MD5 %.1f MiB/s, SHA-256 %.1f MiB/s, CRC-32 %.1f MiB/s, "
               "CRC-64/NVME %.1f MiB/s (tables %.1f MiB/s)  (%02x%08x%016llx)\n",
               piece, md5, sha, crc_mib, crc64_mib, crc64p_mib, sink[0], crc,
               (unsigned long long)(crc64 ^ crc64p));
    return 0;
}
