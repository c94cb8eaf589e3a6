'use strict';
// An S3-compatible server inside this Node.js process. The library keeps one
// server per process; starting and stopping run on a worker thread, so the
// event loop goes on while a stop waits for requests in progress.
const path = require('path');
const native = require('./native');

const { DEFAULT_BIND, urlOf, temporaryRoot, removeTree } = require('./util');

const OPTIONS = ['root', 'port', 'bind', 'accessKey', 'secretKey'];
const CREATE = Symbol('quorvane-s3 server handle');

// The options as the addon takes them; throws TypeError on the malformed ones.
// What the library checks itself (port range, address form, root length) is
// left to it, so that its own message reports it.
function startOptions(options) {
  if (options === undefined || options === null) options = {};
  if (typeof options !== 'object') throw new TypeError('options must be an object');
  for (const k of Object.keys(options)) {
    if (!OPTIONS.includes(k)) throw new TypeError(`unknown option ${k} (known: ${OPTIONS.join(', ')})`);
  }
  const out = { ...options };
  if (out.root !== undefined && out.root !== null) {
    if (out.root instanceof URL) out.root = require('url').fileURLToPath(out.root);
    if (typeof out.root !== 'string') throw new TypeError('root must be a string');
    // Kept absolute, so that a later change of the working directory does not
    // move the store between one start and the next.
    if (out.root !== '') out.root = path.resolve(out.root);
  } else {
    delete out.root;
  }
  if (out.port !== undefined && out.port !== null && !Number.isInteger(out.port)) {
    throw new TypeError('port must be an integer (0 or none: a free port)');
  }
  return out;
}

function parseReport(name, text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(`${name} returned text that is not JSON (${e.message}): ${text.slice(0, 200)}`);
  }
}

class Server {
  #port;
  #root;
  #bind;
  #accessKey;
  #secretKey;
  #temporary;
  #generation;

  constructor(token, info) {
    if (token !== CREATE) throw new TypeError('use Server.start() to get a server');
    this.#port = info.port;
    this.#root = info.root;
    this.#bind = info.bind || DEFAULT_BIND;
    this.#accessKey = info.accessKey || null;
    this.#secretKey = info.secretKey || null;
    this.#temporary = !!info.temporary;
    this.#generation = info.generation;
  }

  /**
   * Starts the process's server and resolves to its handle. Options: root
   * (a fresh temporary directory, removed at stop, when none is given), port
   * (a free one when none or 0), bind ("127.0.0.1"), accessKey and secretKey
   * (both or neither; both turn SigV4 authentication on). Rejects with the
   * library's own message, e.g. "server already running".
   */
  static async start(options) {
    const opts = startOptions(options);
    const temporary = opts.root === undefined;
    if (temporary) opts.root = temporaryRoot();
    let started;
    try {
      started = await native.start({ ...opts, temporary });
    } catch (e) {
      if (temporary) removeTree(opts.root);
      throw e;
    }
    return new Server(CREATE, { ...opts, temporary, port: started.port, generation: started.generation });
  }

  /** A handle on the server running in this process (whoever started it), or null. */
  static current() {
    const cur = native.current();
    return cur === null ? null : new Server(CREATE, cur);
  }

  /** The library's version text. */
  static version() {
    return native.version();
  }

  get url() { return urlOf(this.#bind, this.#port); }
  get port() { return this.#port; }
  get root() { return this.#root; }
  get bind() { return this.#bind; }
  get accessKey() { return this.#accessKey; }
  get secretKey() { return this.#secretKey; }
  /** True when requests must be signed. */
  get auth() { return this.#accessKey !== null; }
  /** True while this server (not a later one) runs. */
  get running() {
    const cur = native.current();
    return cur !== null && cur.generation === this.#generation;
  }

  /**
   * Stops serving; waits at most 5 s for requests in progress, on a worker
   * thread. A no-op when this server no longer runs.
   */
  async stop() {
    const stopped = await native.stop(this.#generation);
    if (stopped && this.#temporary) removeTree(this.#root);
  }

  #report(name, fn, ...args) {
    if (native.generation() !== this.#generation) {
      throw new Error('reports describe the server started last, and another one has started since this one');
    }
    return parseReport(name, fn(...args));
  }

  /** Counters, storage totals and configuration. */
  stats() { return this.#report('stats', native.stats); }
  /** {buckets: [names], count}. */
  buckets() { return this.#report('buckets', native.buckets); }
  /** {bucket, objects: [{key, size, etag, last_modified}], count, total_bytes}: at most 256 objects. */
  objects(bucket) {
    if (typeof bucket !== 'string') throw new TypeError('bucket must be a string');
    return this.#report('objects', native.objects, bucket);
  }

  toString() {
    return `[quorvane-s3 Server ${this.url} root=${this.#root}${this.auth ? ' auth' : ''}${this.running ? ' running' : ''}]`;
  }
}

module.exports = { Server };
