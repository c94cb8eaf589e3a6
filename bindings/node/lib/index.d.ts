// An S3-compatible server inside this Node.js process (one per process).

export interface StartOptions {
  /** Storage root; a fresh temporary directory, removed at stop, when none is given. */
  root?: string | URL;
  /** TCP port; a free one when none or 0. */
  port?: number;
  /** IPv4 address to listen on; "127.0.0.1" by default. */
  bind?: string;
  /** With secretKey, turns AWS Signature V4 authentication on (region us-east-1). */
  accessKey?: string;
  secretKey?: string;
}

/** The statistics report: counters, storage totals and configuration. */
export interface Stats {
  running: 0 | 1;
  port: number;
  bind_addr: string;
  storage_root: string;
  total_buckets: number;
  total_objects: number;
  storage_used_bytes: number;
  requests_count: number;
  bytes_served: number;
  bytes_uploaded: number;
}

export interface BucketReport {
  buckets: string[];
  count: number;
}

export interface ObjectEntry {
  key: string;
  size: number;
  /** MD5 of the content, 32 lower-case hexadecimal digits. */
  etag: string;
  /** ISO 8601, UTC. */
  last_modified: string;
}

/** At most 256 objects; a malformed bucket name gives error "no bucket". */
export interface ObjectReport {
  bucket: string;
  objects: ObjectEntry[];
  count: number;
  total_bytes?: number;
  error?: string;
}

export declare class Server {
  private constructor();
  /** Starts the process's server; rejects with the library's own message. */
  static start(options?: StartOptions): Promise<Server>;
  /** A handle on the server running in this process, or null. */
  static current(): Server | null;
  /** The library's version text. */
  static version(): string;

  /** http://host:port for any S3 client (path-style addressing, region us-east-1). */
  readonly url: string;
  readonly port: number;
  readonly root: string;
  readonly bind: string;
  readonly accessKey: string | null;
  readonly secretKey: string | null;
  /** True when requests must be signed. */
  readonly auth: boolean;
  /** True while this server (not a later one) runs. */
  readonly running: boolean;

  /** Stops serving (waits at most 5 s for requests in progress, off the event loop). */
  stop(): Promise<void>;
  stats(): Stats;
  buckets(): BucketReport;
  objects(bucket: string): ObjectReport;
}
