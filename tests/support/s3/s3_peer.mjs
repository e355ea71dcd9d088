// A real S3-compatible server for the S3 tests: s3rver on 127.0.0.1, storing in the given
// folder, with the bucket "kd-test" (the access key of signed requests must be "S3RVER", secret
// "S3RVER"). Prints the port on the first line of stdout once it listens.
//   node s3_peer.mjs --dir <folder>
import S3rver from 's3rver';

const at = process.argv.indexOf('--dir');
const directory = at > 0 ? process.argv[at + 1] : '/tmp/kd-s3-peer';

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  allowMismatchedSignatures: false,
  configureBuckets: [{ name: 'kd-test' }],
});
const { port } = await server.run();
process.stdout.write(`${port}\n`);
