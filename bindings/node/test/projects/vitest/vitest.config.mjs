export default { test: { globalSetup: ['quorvane-s3/vitest'], globals: true } };
