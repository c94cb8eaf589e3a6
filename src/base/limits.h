// Every fixed limit of the server, named once, each with why it has its value. Capacities
// ("_cap") count the terminating NUL; maxima ("_max") do not.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Paths and names

// A path under the storage root: root (4095) + bucket (63) + key (4095) could exceed this,
// so every builder refuses instead of cutting.
inline constexpr size_t path_buf_size = 4352;
// The longest path text a path buffer holds.
inline constexpr size_t path_max_len = path_buf_size - 1;
// The longest path the kernel takes whole (PATH_MAX 4096 with its NUL). A write reaches its
// file relative to the directories it opens, where a longer path would still work; every
// read, listing and removal that names the file by its path would then fail. So a key whose
// paths would be longer is refused before anything is stored.
inline constexpr size_t fs_path_max = 4095;
// A directory entry's name is at most 255 bytes on Linux (NAME_MAX).
inline constexpr size_t file_name_cap = 256;
// Bucket names are 3 to 63 characters, as in S3; they are directory names below the root.
inline constexpr size_t bucket_name_min = 3;
inline constexpr size_t bucket_name_max = 63;
inline constexpr size_t bucket_cap = bucket_name_max + 1;
// S3 keys are at most 1024 bytes, but a key here is a path below the bucket: room for the
// longest relative path Linux takes (PATH_MAX 4096 with its NUL).
inline constexpr size_t object_key_cap = 4096;
inline constexpr size_t key_max_len = object_key_cap - 1;
// Each key segment is a directory or file name, so NAME_MAX bounds it.
inline constexpr size_t key_segment_max = file_name_cap - 1;
// A raw key segment is decoded into this many bytes before a decoded zero byte may cut it;
// one that decodes to more is refused.
inline constexpr size_t key_segment_buf = 1024;
// The upload ids this server makes are 32 hex digits; any id of up to 64 characters without
// '/' or '.' is taken for one (and answered NoSuchUpload when unknown).
inline constexpr size_t upload_id_max = 64;
inline constexpr size_t upload_id_cap = upload_id_max + 1;
// A temporary's name: ".upload-", a 20-digit time, a process id, 16 hex digits, a 20-digit
// counter, the dashes and ".tmp", with room.
inline constexpr size_t tmp_name_cap = 96;
// Opening (with create) a file of the root's own areas, a lock file say, is tried this many
// times in all: a cluster file system may refuse one of two concurrent creations with EEXIST.
inline constexpr int area_open_attempts = 4;
// A temporary whose name is taken (by a file another process left, or one planted) is tried
// again under the next name this many times in all before the write fails.
inline constexpr int tmp_create_attempts = 16;

// Placing an object is tried this many times in all: its directory may be taken by a removal
// that left it empty (made again then), or a directory holding no object may stand in its place
// (removed then); each of these may happen again by another request meanwhile.
inline constexpr int place_attempts = 8;
// A reader that finds an object's sidecar written for another version of it reads both again
// after this pause, time for a writer between its two renames (one round trip each on a
// network file system) to finish; a third miss waits on the writer's lock.
inline constexpr long object_reread_pause_ns = 1000000;

// ---- Configuration (texts passed to start)

// A storage root must itself fit a Linux path (PATH_MAX).
inline constexpr size_t storage_root_cap = 4096;
// Access and secret keys: far longer than any key an S3 client generates.
inline constexpr size_t key_cap = 256;
// A dotted IPv4 address with room to spare.
inline constexpr size_t bind_addr_cap = 64;
// The last-error text: long enough for a message naming a full path.
inline constexpr size_t error_cap = 1024;

// ---- Connections and threads

// At most this many requests are served at once; each holds a thread and a few buffers.
inline constexpr int max_connections = 32;
// A connection that finds all of them busy waits up to this long (microseconds), looking every
// admission_poll_us, for one that is just ending (its client already has the whole answer and
// has connected again) before it is closed without a byte: far longer than a thread takes from
// its answer to leaving the count, far shorter than any client's time-out.
inline constexpr int admission_grace_us = 5000;
inline constexpr int admission_poll_us = 100;
// Pending connections the kernel queues beyond those being served.
inline constexpr int listen_backlog = 64;
// Room for the per-request stack buffers (paths, header blocks, canonical requests).
inline constexpr size_t thread_stack_size = 4 * 1024 * 1024;
// After an answer whose request left bytes unread (a refused upload, say), the connection's
// sending side is closed and what the client still sends is drained for a moment, so that the
// close does not reset the connection before the client has read the answer: for at most
// linger_ms in all, linger_drain_max bytes, and linger_silence_ms without a byte.
inline constexpr int linger_ms = 2000;
inline constexpr size_t linger_drain_max = 4 * 1024 * 1024;
inline constexpr int linger_silence_ms = 200;
// A lingering thread has left the admission count, so lingering is bounded of its own: at most
// this many threads linger at once, and past it a connection is closed at once (its answer may
// then be lost to the reset, a risk only a client that sends what it was not asked for runs).
// Without the bound, clients that keep sending after a quick refusal held a thread each for
// the whole drain: thousands of threads. As many as may be admitted keeps the threads of the
// server within twice the admitted connections.
inline constexpr int max_lingering = max_connections;
// Stacks the server keeps for its connection threads. A thread leaves the
// admission count before it closes its connection (and may linger), and its
// stack is handed on only once it has been joined, so more threads than
// admitted connections can hold one; room for the admitted and the lingering
// ones covers that, and a thread that finds none free gets a stack from the
// thread library.
inline constexpr int conn_stack_slots = max_connections + max_lingering;
// Descriptors a request hands to its connection thread to close after leaving the admission
// count: the object sent, the two files a write replaced, the directories it worked in.
inline constexpr int answer_leftovers_max = 8;
// A connection may stay silent this long before its receive or send gives up.
inline constexpr int socket_timeout_seconds = 60;
// The whole request head must arrive within this long after the connection is admitted: a
// client that trickles a byte now and then would otherwise hold a slot forever.
inline constexpr int head_deadline_seconds = 60;

// ---- Request head

// Most request heads fit the first buffer; it doubles up to the largest head accepted.
inline constexpr size_t head_initial_size = 8192;
inline constexpr size_t head_max_size = 65536;
// A request line holds a method, the target (4352) and a version with room to spare.
inline constexpr size_t request_line_max = 4599;

// ---- Parsed request fields

// No method is longer than 15 characters ("OPTIONS" is the longest in use).
inline constexpr size_t method_cap = 16;
// The target holds a full path below the root, as a path buffer does.
inline constexpr size_t target_cap = path_buf_size;
inline constexpr size_t version_cap = 16;
// Queries of S3 requests are short; sub-resources and listing parameters fit with room.
inline constexpr size_t query_cap = 2048;
// The canonical query of a signature takes at most this many pieces; a request with more is
// refused before anything acts on it, so no piece acts that the signature does not cover.
inline constexpr size_t query_pieces_max = 64;
// A SigV4 Authorization value with a long signed-headers list.
inline constexpr size_t authorization_cap = 2048;
inline constexpr size_t host_cap = 512;
// An x-amz-date is 16 characters.
inline constexpr size_t amz_date_cap = 64;
// A SHA-256 hex (64) or one of the STREAMING- names.
inline constexpr size_t content_sha256_cap = 128;

// ---- Body intake

// The largest Content-Length accepted (4 GiB); larger objects come by multipart upload.
inline constexpr uint64_t content_length_max = 4294967296ULL;
// A Content-Length is 1 to this many decimal digits: every such number fits 64 bits.
inline constexpr size_t content_length_digits_max = 19;
// Bodies, copies and file digests move, and are hashed, in pieces of this size: large enough
// that a system call moves much, small enough that every digest reads a piece while cached.
inline constexpr size_t body_piece_size = 262144;
// From this many bytes on (received, declared or copied) digests are computed beside the
// thread that moves the bytes. Below it the time saved is small against starting the hashing
// threads, and the many small uploads of a busy server, which keep every core busy already,
// stay on one thread each.
inline constexpr uint64_t overlap_min = 2097152;
// An aws-chunked header line: a size, ";chunk-signature=" and 64 hex digits, with room.
inline constexpr size_t aws_chunk_line_max = 510;
// S3 clients send chunks of at most 8 MiB.
inline constexpr uint64_t aws_chunk_max = 8388608;

// ---- Files read for their digests (SHA-256 and CRC-32 in body pieces)

// MD5 of a file is read in 64 KiB pieces (it is read once, for an ETag).
inline constexpr size_t md5_file_piece = 65536;

// ---- Sidecars and multipart state

// A content type is kept up to 255 characters.
inline constexpr size_t content_type_cap = 256;
// A sidecar's ETag line is served when shorter than this (an MD5 hex, or one with "-N").
inline constexpr size_t etag_cap = 96;
// A copy takes its source's ETag line only when shorter than this, the size of a part ETag.
inline constexpr size_t copy_etag_cap = 80;
// S3 keeps at most 2 KB of user metadata with an object: the names (after "x-amz-meta-") and
// the values of its entries together. A write with more is refused before its body is read.
inline constexpr size_t meta_user_size_max = 2048;
// The x-amz-meta-* lines handed back with an object: whole lines only, never more than a
// request head can hold (a sidecar holds no more than one head's entries).
inline constexpr size_t meta_headers_max = head_max_size;
// A checksum as text: the Base64 of the largest digest (44), or of a composite with "-10000".
inline constexpr size_t checksum_text_cap = 128;
// The name of a checksum algorithm as a sidecar names it ("crc64nvme" is the longest).
inline constexpr size_t checksum_alg_cap = 16;
// A part's stored ETag (an MD5 hex), and the ETag a completion names for it, cut to 79.
inline constexpr size_t part_etag_cap = 80;

// ---- Bodies held in memory

// DeleteObjects takes at most 1000 keys in one request, as S3 does.
inline constexpr size_t delete_keys_max = 1000;
// The longest entry of a DeleteObjects body: <Object><Key>...</Key><VersionId>...</VersionId>
// </Object> with the longest key escaped at six bytes a byte ("&#x1F;"), a version id of up
// to 1024 bytes, and room for the tags and blanks.
inline constexpr uint64_t delete_entry_max = 6 * 4095 + 1024 + 128;
// The longest body 1000 such entries make, with the document around them: a longer one is
// refused as soon as it is seen to be longer, never read whole.
inline constexpr uint64_t delete_body_max = delete_keys_max * delete_entry_max + 1024;
// CompleteMultipartUpload of 10,000 parts with long ETags, with room.
inline constexpr uint64_t complete_body_max = 16777216;
// What is read of a body that declares no length.
inline constexpr size_t small_body_default = 1024;
// S3's part numbers run from 1 to 10,000.
inline constexpr int mpu_max_parts = 10000;
// S3's largest object (5 TiB): a completion whose parts add up to more is refused before a
// byte is joined, so that one request cannot fill the disk with a single object.
inline constexpr uint64_t object_size_max = 5497558138880ULL;
// An upload's meta file holds the key, the content type and the metadata lines of the
// initiation, which came in one request head (its system headers percent-encoded, at most three
// bytes a byte): it is read up to this many bytes.
inline constexpr size_t mpu_meta_file_max = object_key_cap + content_type_cap + 3 * head_max_size;

// ---- Listings

// S3 lists at most 1000 keys, parts or uploads a page, and 1000 when asked for none.
inline constexpr long list_max_keys = 1000;
// A prefix, marker or token holds any key: a version-1 marker is one.
inline constexpr size_t list_marker_cap = object_key_cap;
// A token or marker handed out whole comes back in a query with the other parameters of a
// listing, so its URL-encoded form is kept to this many characters; a longer one is stored
// under the root and handed out by its name (token_store).
inline constexpr size_t list_token_inline_max = 1023;
// A delimiter is a short separator; 255 characters is far beyond any in use.
inline constexpr size_t list_delimiter_cap = 256;

// ---- Reports

// The one report text the three report functions share.
inline constexpr size_t result_buf_size = 1048576;
// A report lists at most this many objects a bucket, and reads this many root names.
inline constexpr int report_max_objects = 256;
inline constexpr int report_max_root_names = 512;

// ---- Sweeps at start

// Stale multipart uploads are swept at start when older than a week, as S3 lifecycles often do.
inline constexpr long mpu_stale_seconds = 604800;
// A temporary file of a request in flight is written at least once per receive time-out, and
// an upload directory without meta is left only by an upload that ended: either, untouched for
// an hour, belongs to no live request of any server process sharing the root, and is removed
// by the sweep at start.
inline constexpr long tmp_stale_seconds = 3600;
// A completion that joins its parts for longer than this touches its snapshot directory, so
// that the sweep of a server starting meanwhile (tmp_stale_seconds) never takes it.
inline constexpr long snapshot_touch_seconds = 60;
// A long listing token stored under the root is kept a day after it was last handed out:
// clients page through a listing in minutes, and one a day old may start over.
inline constexpr long list_token_stale_seconds = 86400;

// ---- Cluster file systems

// A directory level that cannot be opened after it was made (another machine making it at
// the same moment can leave a cluster file system's answer stale) is tried this often.
inline constexpr int dir_make_attempts = 4;

// ---- Locks between processes

// Lock files of one kind (object keys); keys share them by hash. Enough that unrelated
// conditional writes rarely wait for each other, few enough that the files stay a handful.
inline constexpr unsigned lock_file_stripes = 1024;
// The in-process mutexes in front of them, per kind: 32 connection threads rarely meet on one.
inline constexpr unsigned lock_mutex_stripes = 256;

// ---- Documents

// An element name read from a request body: its opening and closing tags fit this each;
// every name the server reads is short.
inline constexpr size_t xml_tag_cap = 128;

// ---- Time texts

// An HTTP date or an ISO 8601 time with room.
inline constexpr size_t time_text_cap = 64;
