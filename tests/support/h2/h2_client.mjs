// An HTTP/2 client for the tests (Node's own http2 module): every request of a run goes over one
// connection. Prints one JSON line with what it saw.
//
//   node h2_client.mjs many <origin> <path> <count>
//     <count> GETs at once; prints {"statuses": {"200": n, ...}, "sessions": 1}
//   node h2_client.mjs events <origin> <topic> <streams> <token>
//     opens <streams> event streams on /api/realtime, subscribes each to <topic> with the token,
//     prints {"ready": n} once all are subscribed, then {"received": [...]} once every stream got
//     one message of the topic (or after 20 s)
import http2 from 'node:http2';

const [mode, origin, ...rest] = process.argv.slice(2);
const session = http2.connect(origin);
session.on('error', (err) => {
  process.stdout.write(JSON.stringify({ error: String(err) }) + '\n');
  process.exit(1);
});

function request(headers, body) {
  return new Promise((resolve, reject) => {
    const req = session.request(headers);
    let status = 0;
    let data = '';
    req.setEncoding('utf8');
    req.on('response', (h) => { status = h[':status']; });
    req.on('data', (chunk) => { data += chunk; });
    req.on('end', () => resolve({ status, data }));
    req.on('error', reject);
    req.end(body);
  });
}

async function many(path, count) {
  const answers = await Promise.all(
    Array.from({ length: count }, () => request({ ':path': path }).catch(() => ({ status: 0 }))));
  const statuses = {};
  for (const a of answers) statuses[a.status] = (statuses[a.status] || 0) + 1;
  return { statuses, sessions: 1 };
}

// One event stream: resolves with its client id, then calls onMessage for each message of topic.
function eventStream(topic, onMessage) {
  return new Promise((resolve, reject) => {
    const req = session.request({ ':path': '/api/realtime', accept: 'text/event-stream' });
    req.setEncoding('utf8');
    let buffer = '';
    req.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const event = /^event:(.*)$/m.exec(block)?.[1];
        const data = /^data:(.*)$/m.exec(block)?.[1];
        if (event === 'KD_CONNECT') resolve(JSON.parse(data).clientId);
        else if (event === topic) onMessage(JSON.parse(data));
      }
    });
    req.on('error', reject);
  });
}

async function events(topic, streams, token) {
  const received = new Array(streams).fill(null);
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  const ids = await Promise.all(Array.from({ length: streams }, (_, i) => eventStream(topic, (m) => {
    if (received[i] === null) received[i] = m.action;
    if (received.every((r) => r !== null)) done();
  })));
  for (const clientId of ids) {
    const answer = await request(
      { ':method': 'POST', ':path': '/api/realtime', 'content-type': 'application/json', authorization: token },
      JSON.stringify({ clientId, subscriptions: [topic] }));
    if (answer.status !== 204) throw new Error(`subscription answered ${answer.status}: ${answer.data}`);
  }
  process.stdout.write(JSON.stringify({ ready: ids.length }) + '\n');
  await Promise.race([all, new Promise((resolve) => setTimeout(resolve, 20000))]);
  return { received };
}

const result = mode === 'many'
  ? await many(rest[0], Number(rest[1]))
  : await events(rest[0], Number(rest[1]), rest[2]);
process.stdout.write(JSON.stringify(result) + '\n');
session.close();
process.exit(0);
