// A real S3-compatible server for the S3 tests: s3rver on 127.0.0.1, storing in the given
// folder, with the bucket "kd-test". Every request must carry a valid AWS4-HMAC-SHA256
// Authorization header for the key pair (default access key "S3RVER", secret "S3RVER", any
// region), checked here by sigv4_check.mjs before s3rver sees it. Buckets are served path style
// (http://127.0.0.1:<port>/kd-test/key) and virtual-hosted style (Host kd-test.localhost:<port>).
// Prints the port on the first line of stdout once it listens, and the method and target of
// every request it lets through on stderr.
//   node s3_peer.mjs --dir <folder> [--access-key <key>] [--secret <secret>]
import http from 'node:http';
import S3rver from 's3rver';
import AWSAccount from 's3rver/lib/models/account.js';
import { checkSignature, sendRefusal } from './sigv4_check.mjs';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const directory = option('--dir', '/tmp/kd-s3-peer');
const keys = { accessKey: option('--access-key', 'S3RVER'), secret: option('--secret', 'S3RVER') };

// s3rver still looks the access key up in its own accounts after our check.
AWSAccount.DUMMY_ACCOUNT.createKeyPair(keys.accessKey, keys.secret);

// s3rver's own virtual hosts would take the whole host name ("kd-test.localhost") as the
// bucket, so this front turns <bucket>.localhost into a path-style request itself.
const s3 = new S3rver({ silent: true, directory, vhostBuckets: false,
                        configureBuckets: [{ name: 'kd-test' }] });
await s3.configureBuckets();
const handle = s3.callback();

function toPathStyle(req) {
  const host = /^(.+)\.localhost(:\d+)?$/i.exec(req.headers.host || '');
  if (!host) return;
  req.url = `/${host[1]}${req.url}`;
  req.headers.host = `127.0.0.1${host[2] || ''}`;
}

// Checked before "100 Continue" too, so a refused upload need not send its body.
function serve(req, res, expectsContinue) {
  const refusal = checkSignature(req, keys);
  if (refusal) return sendRefusal(req, res, refusal, { closeConnection: expectsContinue });
  if (expectsContinue) res.writeContinue();
  // Tests read what was asked for (how many parts an upload sent, say) from this log.
  process.stderr.write(`${req.method} ${req.url}\n`);
  toPathStyle(req);
  handle(req, res);
}

const server = http.createServer((req, res) => serve(req, res, false));
server.on('checkContinue', (req, res) => serve(req, res, true));
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
