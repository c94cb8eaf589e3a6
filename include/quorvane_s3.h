/* quorvane-s3: an embeddable S3-compatible object-storage server.
 *
 * One server per process. Every function may be called from any thread;
 * start and stop are serialised against each other. Texts returned belong
 * to the library. */
#ifndef QUORVANE_S3_H
#define QUORVANE_S3_H

#if defined(_WIN32)
#define S3_API
#elif defined(__GNUC__)
#define S3_API __attribute__((visibility("default")))
#else
#define S3_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the server on bind_addr:port (null or "" means 127.0.0.1) storing under storage_root;
 * both keys non-empty turn SigV4 authentication on. 0 when running, -1 (see s3_last_error). */
S3_API int s3_server_start_ex(int port, const char* bind_addr, const char* storage_root,
                              const char* access_key, const char* secret_key);
/* s3_server_start_ex with the bind address 127.0.0.1. */
S3_API int s3_server_start(int port, const char* storage_root, const char* access_key,
                           const char* secret_key);
/* Stops the server (waits at most 5 s for requests in progress); always 0. */
S3_API int s3_server_stop(void);
/* 1 while a server runs, else 0. */
S3_API int s3_server_status(void);
/* The last-error text ("" when none); valid until this thread calls it again. */
S3_API const char* s3_last_error(void);
/* The library version, "1.2.3". */
S3_API const char* s3_version(void);
/* JSON report of the buckets; valid until the next report call. */
S3_API const char* s3_list_buckets_json(void);
/* JSON report of up to 256 objects of one bucket; valid until the next report call. */
S3_API const char* s3_list_objects_json(const char* bucket);
/* JSON report of the counters, storage totals and configuration; valid until the next report call. */
S3_API const char* s3_get_stats_json(void);

#ifdef __cplusplus
}
#endif

#endif
