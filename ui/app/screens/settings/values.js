// Moving a settings group between the server's JSON and the form's state, driven by the field
// tables of sections.js. Only the fields of the table are sent, so keys the form does not know
// keep their stored values (the server reads a change over the current settings). Tools are no
// settings: they have no state and are never sent.

export function getIn(obj, path) {
  return path.reduce((o, key) => (o === null || o === undefined ? undefined : o[key]), obj);
}

// A copy of obj with the value at path replaced.
export function setIn(obj, path, value) {
  if (!path.length) return value;
  const [key, ...rest] = path;
  const copy = Array.isArray(obj) ? [...obj] : { ...(obj || {}) };
  copy[key] = setIn(copy[key], rest, value);
  return copy;
}

// The form state of a group as the server gave it. Secrets start empty: the server never shows
// them, and empty means "keep the stored one". Given the form's own state after a save, it gives
// the same state with the secrets emptied again.
export function fromServer(fields, data = {}) {
  const state = {};
  for (const f of fields) {
    const v = data?.[f.name];
    switch (f.kind) {
      case "tool": break;
      case "secret": state[f.name] = ""; break;
      case "group": state[f.name] = fromServer(f.fields, v); break;
      case "list": state[f.name] = (v || []).map((item) => fromServer(f.fields, item)); break;
      case "lines": state[f.name] = Array.isArray(v) ? [...v] : []; break;
      default: state[f.name] = v;
    }
  }
  return state;
}

// The JSON to send for a group: numbers as numbers (an empty box is 0, which the server's
// validation then names), lines without blanks, and a secret only when a new one was typed.
export function toPayload(fields, state) {
  const out = {};
  for (const f of fields) {
    const v = state[f.name];
    switch (f.kind) {
      case "tool": break;
      case "secret": if (v) out[f.name] = v; break;
      case "number": out[f.name] = v === "" || v === undefined || v === null ? 0 : Number(v); break;
      case "group": out[f.name] = toPayload(f.fields, v || {}); break;
      case "list": out[f.name] = (v || []).map((item) => toPayload(f.fields, item)); break;
      case "lines": out[f.name] = (v || []).map((s) => s.trim()).filter(Boolean); break;
      case "select": out[f.name] = f.numeric ? Number(v) : v; break;
      default: out[f.name] = v;
    }
  }
  return out;
}

// The message of the error reported at path ("" when none). Errors mirror the document:
// {"rules": {"0": {"label": {"code", "message"}}}}.
export function errorAt(errors, path) {
  const entry = getIn(errors, path.map(String));
  return entry && typeof entry.message === "string" ? entry.message : "";
}
