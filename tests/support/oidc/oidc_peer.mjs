// A real OpenID Connect provider for the OAuth2 tests: oidc-provider on 127.0.0.1 with one
// confidential test client. Prints the port on the first line of stdout once it listens.
//
//   node oidc_peer.mjs --client-id ID --client-secret SECRET --redirect-uri URI
//
// Besides the provider's own endpoints it answers three test routes:
//   POST /__test/accounts          {"id": ..., "claims": {...}}: the account's claims (replaces)
//   GET  /__test/sign-in?url=U&account=A
//        walks the authorization request U as account A (login, consent) the way a browser
//        would and answers {"location": the redirect to the client, with code and state}
//   POST /__test/token             a token endpoint whose answer carries an id_token made here for
//        the code "<kind>:<account>": "forged" (signed with a key the provider never published,
//        under the provider's kid), "expired" (signed with the provider's key, expired an hour
//        ago) or "good", with the claims of the account
import { createServer } from 'node:http';
import { generateKeyPairSync } from 'node:crypto';
import { SignJWT, importJWK } from 'jose';
import Provider from 'oidc-provider';

function arg(name, fallback = '') {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const clientId = arg('client-id', 'keldra-test');
const clientSecret = arg('client-secret', 'keldra-test-secret-0123456789abcdef');
const redirectUri = arg('redirect-uri', 'http://127.0.0.1/oauth2-redirect');

const accounts = new Map();

function rsaJWK(kid) {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid, alg: 'RS256', use: 'sig' };
}

const server = createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}`;

const providerKey = rsaJWK('peer-key-1');
const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    client_secret: clientSecret,
    redirect_uris: [redirectUri],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_post',
  }],
  jwks: { keys: [providerKey] },
  cookies: { keys: ['keldra-oidc-peer-cookie-key'] },
  features: { devInteractions: { enabled: true } },
  claims: {
    openid: ['sub'],
    email: ['email', 'email_verified'],
    profile: ['name', 'preferred_username', 'picture'],
  },
  // The id_token carries the claims itself, for clients that read no user-info endpoint.
  conformIdTokenClaims: false,
  pkce: { required: () => false },
  async findAccount(ctx, id) {
    const claims = accounts.get(id) || {};
    return { accountId: id, async claims() { return { sub: id, ...claims }; } };
  },
});
provider.proxy = false;

// A minimal browser: follows the provider's redirects, keeps its cookies, submits the login and
// consent forms of the development interactions, and stops at the redirect to the client.
async function signIn(url, account) {
  const cookies = new Map();
  const request = async (target, init = {}) => {
    const headers = { ...(init.headers || {}) };
    if (cookies.size) headers.cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    const response = await fetch(new URL(target, issuer), { ...init, headers, redirect: 'manual' });
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    return response;
  };
  let response = await request(url);
  for (let step = 0; step < 12; step += 1) {
    const location = response.headers.get('location');
    if (!location) throw new Error(`no redirect at step ${step}: ${response.status} ${await response.text()}`);
    const next = new URL(location, issuer);
    if (next.origin !== issuer) return next.toString();
    if (next.pathname.startsWith('/interaction/')) {
      const page = await (await request(next)).text();
      const prompt = page.includes('name="login"') ? 'login' : 'consent';
      const form = new URLSearchParams({ prompt, login: account, password: 'any' });
      response = await request(next, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: form.toString(),
      });
    } else {
      response = await request(next);
    }
  }
  throw new Error('too many redirects');
}

const otherKey = rsaJWK('peer-key-1');  // same kid, another key: what a forger would sign with

async function madeIdToken(kind, account) {
  const now = Math.floor(Date.now() / 1000);
  const key = await importJWK(kind === 'forged' ? otherKey : providerKey, 'RS256');
  const claims = { sub: account, ...(accounts.get(account) || {}) };
  const iat = kind === 'expired' ? now - 7200 : now;
  return new SignJWT(claims)
    .setProtectedHeader({ alg: 'RS256', kid: 'peer-key-1' })
    .setIssuer(issuer).setAudience(clientId).setIssuedAt(iat).setExpirationTime(iat + 3600)
    .sign(key);
}
const callback = provider.callback();
server.on('request', async (req, res) => {
  const url = new URL(req.url, issuer);
  const answer = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  try {
    if (url.pathname === '/__test/accounts' && req.method === 'POST') {
      let text = '';
      for await (const chunk of req) text += chunk;
      const { id, claims } = JSON.parse(text);
      accounts.set(id, claims || {});
      return answer(200, { ok: true });
    }
    if (url.pathname === '/__test/sign-in') {
      const location = await signIn(url.searchParams.get('url'), url.searchParams.get('account'));
      return answer(200, { location });
    }
    if (url.pathname === '/__test/token' && req.method === 'POST') {
      let text = '';
      for await (const chunk of req) text += chunk;
      const [kind, account] = (new URLSearchParams(text).get('code') || '').split(':');
      const idToken = await madeIdToken(kind, account || '');
      return answer(200, { access_token: 'made-here', token_type: 'Bearer', expires_in: 60, id_token: idToken });
    }
  } catch (error) {
    return answer(500, { error: String(error && error.stack || error) });
  }
  return callback(req, res);
});

process.stdout.write(`${port}\n`);
