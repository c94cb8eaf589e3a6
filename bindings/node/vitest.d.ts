// globalSetup: ['quorvane-s3/vitest']: one server for the run, its address in
// process.env.QUORVANE_S3_URL; the returned function stops it.
declare function setup(): Promise<() => Promise<void>>;
export = setup;
