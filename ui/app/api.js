// The HTTP API client of the dashboard and the superuser session.
//
// The session is kept in localStorage under "kd_auth" as {token, record}. A 401 answer to a
// request made with the session's token ends the session (the token expired or was revoked).
import { signal } from "./html.js";

const STORAGE_KEY = "kd_auth";
// The API lives beside the dashboard: "/_/" -> "/api/".
const API_BASE = new URL("../api/", location.href.split("#")[0]);

function loadSession() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORAGE_KEY) || "null");
    return saved && typeof saved.token === "string" && saved.token ? saved : null;
  } catch {
    return null;
  }
}

export const session = signal(loadSession());

export function setSession(token, record) {
  const value = token ? { token, record } : null;
  if (value) localStorage.setItem(STORAGE_KEY, JSON.stringify(value));
  else localStorage.removeItem(STORAGE_KEY);
  session.value = value;
}

// Another tab signing in or out.
addEventListener("storage", (e) => {
  if (e.key === STORAGE_KEY) session.value = loadSession();
});

// An error answer of the API: status, message and the field errors in data.
export class ApiError extends Error {
  constructor(status, body) {
    super((body && body.message) || `The request failed (${status}).`);
    this.status = status;
    this.body = body || {};
    this.data = (body && body.data) || {};
  }
  // The message of a field error ("" when the field has none).
  fieldMessage(name) {
    const entry = this.data[name];
    return entry && typeof entry === "object" && entry.message ? entry.message : "";
  }
}

// The URL of an API path ("/collections" -> ".../api/collections") with the query parameters.
export function apiURL(path, query) {
  const url = new URL(path.replace(/^\//, ""), API_BASE);
  if (query) {
    for (const [key, value] of Object.entries(query)) {
      if (value !== undefined && value !== null && value !== "") url.searchParams.set(key, value);
    }
  }
  return url;
}

// Sends a request and returns the decoded JSON answer (null for an empty one). body: a plain
// object (sent as JSON) or FormData (sent as multipart). token: the session's by default; pass
// a token to use another one, or "" for none.
export async function request(method, path, { body, query, token, signal: abort } = {}) {
  const headers = {};
  const used = token ?? session.value?.token ?? "";
  if (used) headers.Authorization = used;
  let payload;
  if (body instanceof FormData) {
    payload = body;
  } else if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(apiURL(path, query), { method, headers, body: payload, signal: abort });
  } catch (err) {
    if (err.name === "AbortError") throw err;
    throw new ApiError(0, { message: "The server cannot be reached." });
  }
  const text = await response.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = { message: text.slice(0, 200) };
    }
  }
  if (!response.ok) {
    if (response.status === 401 && used && used === session.value?.token) setSession(null);
    throw new ApiError(response.status, data);
  }
  return data;
}

export const api = {
  get: (path, query, options) => request("GET", path, { ...options, query }),
  post: (path, body, options) => request("POST", path, { ...options, body }),
  patch: (path, body, options) => request("PATCH", path, { ...options, body }),
  put: (path, body, options) => request("PUT", path, { ...options, body }),
  delete: (path, options) => request("DELETE", path, options),
};

export async function signIn(identity, password) {
  const data = await request("POST", "/collections/_superusers/auth-with-password", {
    body: { identity, password },
    token: "",
  });
  setSession(data.token, data.record);
  return data;
}

// Renews the session's token (on start and now and then); a failure signs out.
export async function refreshSession() {
  if (!session.value) return;
  try {
    const data = await request("POST", "/collections/_superusers/auth-refresh");
    setSession(data.token, data.record);
  } catch (err) {
    if (err.status === 401 || err.status === 403 || err.status === 404) setSession(null);
  }
}

export function signOut() {
  setSession(null);
}

// Every collection, sorted by name (the collections screen and relation pickers share it).
export const collections = signal(null);

export async function loadCollections() {
  const data = await api.get("/collections", { perPage: 500, sort: "name" });
  collections.value = data.items;
  return data.items;
}

// The URL of a record's file (a protected file needs a file token in "token").
export function fileURL(collection, recordId, name, query) {
  return apiURL(`/files/${encodeURIComponent(collection)}/${encodeURIComponent(recordId)}/` +
                `${encodeURIComponent(name)}`, query);
}
