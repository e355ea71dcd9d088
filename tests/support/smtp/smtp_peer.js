// A real SMTP server for the mail tests, on 127.0.0.1 and a port the kernel picks.
//
//   node smtp_peer.js --out FILE [--mode plain|starttls|tls] [--user U --password P]
//                     [--auth-methods PLAIN,LOGIN]
//
// Modes: "starttls" (the default) offers STARTTLS on a plain connection, "tls" speaks TLS from
// the first byte, "plain" offers no TLS at all. The certificate is the committed self-signed
// test-cert.pem (127.0.0.1, ::1, localhost) beside this file. With --user, AUTH is required and
// only that user and password are accepted (also in clear: the client decides what it risks).
//
// Prints the port as the first line of stdout once it listens. Appends every accepted mail to
// FILE as one JSON line: {"from", "to" (envelope), "helo", "secure", "user", "authMethod",
// "subject", "text", "html", "headers" (lower-case name -> decoded text), "attachments"
// [{"filename", "contentType", "disposition", "cid", "content" (base64)}], "raw"}.
'use strict';

const fs = require('fs');
const path = require('path');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

function parseArgs(argv) {
  const args = { mode: 'starttls', authMethods: 'PLAIN,LOGIN' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    args[name] = argv[i + 1];
  }
  if (!args.out) throw new Error('--out FILE is required');
  if (!['plain', 'starttls', 'tls'].includes(args.mode)) throw new Error('bad --mode');
  return args;
}

function headerText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (value instanceof Date) return value.toISOString();
  if (typeof value.text === 'string') return value.text;  // address lists
  if (typeof value.value === 'string') return value.value;  // structured, e.g. content-type
  return JSON.stringify(value);
}

const args = parseArgs(process.argv.slice(2));
const withAuth = typeof args.user === 'string';

const server = new SMTPServer({
  secure: args.mode === 'tls',
  hideSTARTTLS: args.mode === 'plain',
  key: fs.readFileSync(path.join(__dirname, 'test-key.pem')),
  cert: fs.readFileSync(path.join(__dirname, 'test-cert.pem')),
  authMethods: args.authMethods.split(','),
  authOptional: !withAuth,
  allowInsecureAuth: true,
  disabledCommands: withAuth ? [] : ['AUTH'],
  logger: false,
  size: 50 * 1024 * 1024,
  onAuth(auth, session, callback) {
    if (auth.username === args.user && auth.password === args.password) {
      return callback(null, { user: { name: auth.username, method: auth.method } });
    }
    return callback(new Error('Invalid username or password'));
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', async () => {
      const raw = Buffer.concat(chunks);
      try {
        const parsed = await simpleParser(raw);
        const headers = {};
        for (const [name, value] of parsed.headers) headers[name] = headerText(value);
        const mail = {
          from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
          to: session.envelope.rcptTo.map((r) => r.address),
          helo: session.hostNameAppearsAs || '',
          secure: Boolean(session.secure),
          user: session.user ? session.user.name : '',
          authMethod: session.user ? session.user.method : '',
          subject: parsed.subject || '',
          text: parsed.text || '',
          html: typeof parsed.html === 'string' ? parsed.html : '',
          headers,
          attachments: (parsed.attachments || []).map((a) => ({
            filename: a.filename || '',
            contentType: a.contentType || '',
            disposition: a.contentDisposition || '',
            cid: a.contentId || '',
            content: a.content.toString('base64'),
          })),
          raw: raw.toString('utf8'),
        };
        fs.appendFileSync(args.out, JSON.stringify(mail) + '\n');
        callback();
      } catch (err) {
        callback(err);
      }
    });
  },
});

server.on('error', (err) => process.stderr.write(`smtp peer: ${err.message}\n`));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.server.address().port}\n`);
});
// Gone with the test that started it, even when that one died without stopping it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
