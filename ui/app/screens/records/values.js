// Field helpers of the records screen: which fields a table or form shows, the readable value of
// a record, and the conversions between stored values and form inputs.

// The field types whose value is plain text (the readable value of a record is one of them).
const TEXT_TYPES = new Set(["text", "email", "url", "editor"]);
// Names that usually say best what a record is, in order of preference.
const LABEL_NAMES = ["name", "title", "label", "username", "email", "slug"];

export function isMultiple(field) {
  return (field.type === "select" || field.type === "relation" || field.type === "file") &&
         Number(field.maxSelect) > 1;
}

// The auth collections' token key is a secret of the server, not a value to show or edit.
export function isSecret(field) {
  return field.type === "password" || (field.name === "tokenKey" && field.system && field.hidden);
}

// The fields a text search of the collection looks in (the relation picker's search).
export function searchFields(collection) {
  return (collection?.fields || []).filter((f) => TEXT_TYPES.has(f.type) && !isSecret(f))
    .map((f) => f.name);
}

// The field whose value names a record: a presentable text field, else a text field named like
// name/title/email, else the first text field; none means the id is used.
export function labelFieldOf(collection) {
  const texts = (collection?.fields || []).filter((f) =>
    TEXT_TYPES.has(f.type) && !f.primaryKey && f.name !== "id" && !isSecret(f));
  return texts.find((f) => f.presentable) ||
         LABEL_NAMES.map((n) => texts.find((f) => f.name === n)).find(Boolean) ||
         texts[0] || null;
}

// A short readable value of a record ("Ann" rather than "c3gy97aze9g8izw").
export function recordLabel(record, collection) {
  if (!record) return "";
  const field = labelFieldOf(collection);
  const value = field ? record[field.name] : "";
  const text = typeof value === "string" ? stripTags(value).trim() : value ? String(value) : "";
  return text || record.id;
}

export function stripTags(text) {
  return String(text).replace(/<[^>]*>/g, " ").replace(/\s+/g, " ");
}

export function shorten(text, max = 60) {
  const s = String(text ?? "");
  return s.length > max ? s.slice(0, max - 1) + "…" : s;
}

// A stored value as a list (relations, files and selects are a text or a list of texts).
export function asList(value) {
  if (Array.isArray(value)) return value.filter((v) => v !== "" && v != null);
  return value === "" || value == null ? [] : [value];
}

// Stored dates are UTC ("2026-05-01 10:00:00.000Z"); a datetime-local input shows and gives
// the browser's local time ("2026-05-01T12:00:00").
function pad(n, size = 2) {
  return String(n).padStart(size, "0");
}
export function toLocalInput(value) {
  if (!value) return "";
  const d = new Date(String(value).replace(" ", "T"));
  if (Number.isNaN(d.getTime())) return "";
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
         `T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
export function fromLocalInput(text) {
  if (!text) return "";
  const d = new Date(text);  // a date-time without zone is read as local time
  return Number.isNaN(d.getTime()) ? "" : d.toISOString().replace("T", " ");
}

// The editable value of each field, from a stored record (or empty for a new one).
export function formValues(collection, record) {
  const values = {};
  for (const field of collection.fields) {
    const raw = record ? record[field.name] : undefined;
    switch (field.type) {
      case "bool": values[field.name] = !!raw; break;
      case "number": values[field.name] = raw === undefined || raw === null ? "" : String(raw); break;
      case "date": values[field.name] = toLocalInput(raw); break;
      case "select": values[field.name] = isMultiple(field) ? asList(raw) : (asList(raw).at(-1) ?? ""); break;
      case "relation": values[field.name] = asList(raw); break;
      case "json": values[field.name] = raw === undefined || raw === null ? "" : JSON.stringify(raw, null, 2); break;
      case "file": values[field.name] = { existing: asList(raw), removed: [], added: [] }; break;
      case "password": values[field.name] = ""; break;
      default: values[field.name] = raw ?? "";
    }
  }
  if (collection.type === "auth") values.passwordConfirm = "";
  return values;
}

// The readable values of the related records a stored record expands to (id -> label).
export function expandLabels(collection, record, allCollections) {
  const labels = {};
  for (const field of collection.fields) {
    if (field.type !== "relation") continue;
    const related = allCollections.find((c) => c.id === field.collectionId);
    for (const r of asList(record?.expand?.[field.name])) labels[r.id] = recordLabel(r, related);
  }
  return labels;
}

// Checks a JSON text; "" when it is valid (or empty).
export function jsonError(text) {
  if (!String(text).trim()) return "";
  try {
    JSON.parse(text);
    return "";
  } catch (err) {
    return `Invalid JSON: ${err.message}`;
  }
}

// The request body of a save: a plain object, or FormData when files are added or removed (the
// other values then go as JSON in "@jsonPayload"; new files under the field name, after the
// names kept; removed names as "<field>-").
export function buildBody(collection, values, { isNew }) {
  const data = {};
  const files = [];
  for (const field of collection.fields) {
    const name = field.name;
    const v = values[name];
    if (field.type === "autodate" || (field.name === "tokenKey" && field.system && field.hidden)) continue;
    if (name === "id") {
      if (isNew && String(v).trim()) data.id = String(v).trim();
      continue;
    }
    switch (field.type) {
      case "number": data[name] = v === "" ? 0 : Number(v); break;
      case "date": data[name] = fromLocalInput(v); break;
      case "relation": data[name] = isMultiple(field) ? v : (v.at(-1) ?? ""); break;
      case "json": data[name] = String(v).trim() ? JSON.parse(v) : null; break;
      case "password": if (v) { data[name] = v; data.passwordConfirm = values.passwordConfirm; } break;
      case "file": files.push([field, v]); break;
      default: data[name] = v;
    }
  }
  const changed = files.filter(([, f]) => f.added.length || f.removed.length);
  if (!changed.length) return data;
  const form = new FormData();
  for (const [field, f] of changed) {
    // A file sent under the plain name replaces the stored list unless the list is in the body.
    if (f.added.length) data[field.name] = isMultiple(field) ? f.existing.filter((n) => !f.removed.includes(n)) : [];
  }
  form.append("@jsonPayload", JSON.stringify(data));
  for (const [field, f] of changed) {
    for (const file of f.added) form.append(field.name, file, file.name);
    for (const removed of f.removed) form.append(`${field.name}-`, removed);
  }
  return form;
}
