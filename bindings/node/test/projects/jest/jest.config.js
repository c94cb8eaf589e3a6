module.exports = { preset: 'quorvane-s3/jest' };
