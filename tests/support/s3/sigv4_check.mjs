// Checks the AWS4-HMAC-SHA256 Authorization header of a request by computing the signature
// again, as a real store does: s3rver reads the header but never recomputes it, so a client
// that signs wrongly would pass unnoticed.
//
//   const refusal = checkSignature(req, { accessKey, secret });
//   if (refusal) sendRefusal(req, res, refusal);
import { createHash, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';

const kAlgorithm = 'AWS4-HMAC-SHA256';
const kService = 's3';
const kTerminator = 'aws4_request';

// Why a request is refused: the answer a real store gives, and for the log what was computed.
function refuse(status, code, message, extra = {}, computed = undefined) {
  return { status, code, message, extra, computed };
}

const accessDenied = (message, extra) => refuse(403, 'AccessDenied', message, extra);
const malformed = (message) => refuse(400, 'AuthorizationHeaderMalformed', message);

function isUnreserved(byte) {
  return (
    (byte >= 0x41 && byte <= 0x5a) || (byte >= 0x61 && byte <= 0x7a) ||
    (byte >= 0x30 && byte <= 0x39) || byte === 0x2d || byte === 0x2e || byte === 0x5f ||
    byte === 0x7e
  );
}

function hexValue(byte) {
  if (byte >= 0x30 && byte <= 0x39) return byte - 0x30;
  if (byte >= 0x41 && byte <= 0x46) return byte - 0x41 + 10;
  if (byte >= 0x61 && byte <= 0x66) return byte - 0x61 + 10;
  return -1;
}

// Decodes %XX escapes byte by byte (a stray "%" stays as it is), then escapes every byte that
// is not unreserved: the canonical form of one path segment or one query name or value.
// Works on bytes so that escapes which are not valid UTF-8 still have one canonical form.
export function canonicalEncode(raw) {
  // Node hands the request target over one character per received byte.
  const input = Buffer.from(raw, 'latin1');
  const bytes = [];
  for (let i = 0; i < input.length; ++i) {
    if (input[i] === 0x25 && i + 2 < input.length) {
      const high = hexValue(input[i + 1]);
      const low = hexValue(input[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes.push(input[i]);
  }
  let out = '';
  for (const byte of bytes) {
    out += isUnreserved(byte)
      ? String.fromCharCode(byte)
      : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The path exactly as received, segment by segment: a store keys objects by it, so "." and ".."
// segments and empty segments are part of the name and must not be resolved away.
export function canonicalPath(rawPath) {
  if (rawPath === '') return '/';
  return rawPath.split('/').map(canonicalEncode).join('/');
}

export function canonicalQuery(rawQuery) {
  const pairs = [];
  for (const piece of rawQuery.split('&')) {
    if (piece === '') continue;
    const at = piece.indexOf('=');
    const name = at < 0 ? piece : piece.slice(0, at);
    const value = at < 0 ? '' : piece.slice(at + 1);
    pairs.push([canonicalEncode(name), canonicalEncode(value)]);
  }
  // After encoding only ASCII is left, so comparing the strings compares the bytes.
  pairs.sort(([an, av], [bn, bv]) => (an < bn ? -1 : an > bn ? 1 : av < bv ? -1 : av > bv ? 1 : 0));
  return pairs.map(([name, value]) => `${name}=${value}`).join('&');
}

function canonicalHeaderValue(values) {
  return (values || []).map((v) => v.trim().replace(/[ \t]+/g, ' ')).join(',');
}

// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..." as a map, or null.
function parseAuthorization(header) {
  if (!header.startsWith(kAlgorithm + ' ')) return null;
  const parts = new Map();
  for (const component of header.slice(kAlgorithm.length + 1).split(',')) {
    const text = component.trim();
    const at = text.indexOf('=');
    if (at <= 0) return null;
    const name = text.slice(0, at);
    if (parts.has(name)) return null;
    parts.set(name, text.slice(at + 1));
  }
  const names = ['Credential', 'SignedHeaders', 'Signature'];
  if (parts.size !== names.length || !names.every((n) => parts.get(n))) return null;
  return parts;
}

function hmac(key, text) {
  return createHmac('sha256', key).update(text, 'utf8').digest();
}

// Returns null when the request is signed with the key pair, or what to answer instead.
export function checkSignature(req, { accessKey, secret }) {
  const header = req.headers['authorization'];
  if (header === undefined) {
    return accessDenied('Access Denied');
  }
  const auth = parseAuthorization(header);
  if (!auth) {
    return accessDenied('Access Denied');
  }

  const credential = auth.get('Credential').split('/');
  if (credential.length !== 5 || credential[3] !== kService || credential[4] !== kTerminator ||
      !/^\d{8}$/.test(credential[1]) || credential[2] === '') {
    return malformed('The authorization header is malformed; the Credential is mal-formed; ' +
                     'expecting "<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request".');
  }
  const [key, date, region] = credential;
  if (key !== accessKey) {
    return refuse(403, 'InvalidAccessKeyId',
                  'The AWS Access Key Id you provided does not exist in our records.',
                  { AWSAccessKeyId: key });
  }

  const amzDate = req.headers['x-amz-date'];
  if (amzDate === undefined || !/^\d{8}T\d{6}Z$/.test(amzDate)) {
    return accessDenied('AWS authentication requires a valid Date or x-amz-date header');
  }
  if (amzDate.slice(0, 8) !== date) {
    return malformed('The authorization header is malformed; Invalid credential date. ' +
                     'Date is not the same as X-Amz-Date.');
  }

  const signedHeaders = auth.get('SignedHeaders');
  const signedNames = signedHeaders.split(';');
  // Every x-amz-* header changes what the store does, so none may ride along unsigned.
  const mustSign = new Set(['host', 'x-amz-date',
                            ...Object.keys(req.headers).filter((n) => n.startsWith('x-amz-'))]);
  const unsigned = [...mustSign].filter((name) => !signedNames.includes(name));
  if (unsigned.length > 0) {
    return accessDenied('There were headers present in the request which were not signed',
                        { HeadersNotSigned: unsigned.join(', ') });
  }
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (payloadHash === undefined) {
    return refuse(400, 'InvalidRequest',
                  'Missing required header for this request: x-amz-content-sha256');
  }

  const target = req.url;
  const queryAt = target.indexOf('?');
  const rawPath = queryAt < 0 ? target : target.slice(0, queryAt);
  const rawQuery = queryAt < 0 ? '' : target.slice(queryAt + 1);
  const distinct = req.headersDistinct;
  const canonicalRequest = [
    req.method,
    canonicalPath(rawPath),
    canonicalQuery(rawQuery),
    ...signedNames.map((name) => `${name}:${canonicalHeaderValue(distinct[name.toLowerCase()])}`),
    '',
    signedHeaders,
    payloadHash.trim(),
  ].join('\n');

  const scope = `${date}/${region}/${kService}/${kTerminator}`;
  const stringToSign = [
    kAlgorithm,
    amzDate,
    scope,
    createHash('sha256').update(canonicalRequest, 'utf8').digest('hex'),
  ].join('\n');
  let signingKey = hmac('AWS4' + secret, date);
  for (const part of [region, kService, kTerminator]) signingKey = hmac(signingKey, part);
  const expected = Buffer.from(hmac(signingKey, stringToSign).toString('hex'), 'latin1');
  const provided = Buffer.from(auth.get('Signature'), 'latin1');
  if (provided.length === expected.length && timingSafeEqual(provided, expected)) {
    return null;
  }
  return refuse(403, 'SignatureDoesNotMatch',
                'The request signature we calculated does not match the signature you ' +
                'provided. Check your key and signing method.',
                {}, { canonicalRequest, stringToSign });
}

function escapeXml(text) {
  return String(text).replace(/[<>&]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;' })[c]);
}

// Answers with the store's XML error document (headers only for HEAD), and logs what was
// computed so that a failing test can show why its request was refused.
export function sendRefusal(req, res, refusal, { closeConnection = false } = {}) {
  const requestId = randomBytes(8).toString('hex').toUpperCase();
  const extra = Object.entries(refusal.extra)
    .map(([name, value]) => `<${name}>${escapeXml(value)}</${name}>`)
    .join('');
  const body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error>' +
    `<Code>${refusal.code}</Code><Message>${escapeXml(refusal.message)}</Message>${extra}` +
    `<RequestId>${requestId}</RequestId></Error>`;

  let log = `refused ${req.method} ${req.url}: ${refusal.code}\n`;
  if (refusal.computed) {
    const indent = (text) => text.replace(/^/gm, '    ');
    log += `  canonical request:\n${indent(refusal.computed.canonicalRequest)}\n` +
           `  string to sign:\n${indent(refusal.computed.stringToSign)}\n`;
  }
  process.stderr.write(log);

  res.statusCode = refusal.status;
  res.setHeader('Content-Type', 'application/xml');
  res.setHeader('x-amz-request-id', requestId);
  if (closeConnection) res.setHeader('Connection', 'close');
  // Drain what the client sends so the connection can carry its next request.
  req.resume();
  if (req.method === 'HEAD') {
    res.end();
  } else {
    res.setHeader('Content-Length', Buffer.byteLength(body));
    res.end(body);
  }
}
