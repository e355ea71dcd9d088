// What an import would change, worked out in the browser against the current collections, the
// way the server matches them: an item is the collection whose id equals the item's id (or,
// without an id, its name), or whose name equals it ignoring case.

// JSON with sorted keys, so that two objects compare equal whatever their key order.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}

function findIn(list, key) {
  if (!key) return undefined;
  return list.find((c) => c.id === key) ||
    list.find((c) => String(c.name).toLowerCase() === key.toLowerCase());
}

// Whether the imported fields change the stored ones. A field keeps what the item leaves out;
// stored fields missing from the item stay, unless deleteMissing (system fields always stay).
function fieldsChange(imported, stored, deleteMissing) {
  const matched = new Set();
  for (const field of imported) {
    const old = (field.id && stored.find((f) => f.id === field.id)) ||
      stored.find((f) => f.name === field.name && f.type === field.type);
    if (!old) return true;
    matched.add(old);
    for (const key of Object.keys(field)) {
      if (key !== "id" && canonical(field[key]) !== canonical(old[key])) return true;
    }
  }
  return deleteMissing && stored.some((f) => !matched.has(f) && !f.system);
}

// items: the parsed import; current: the stored collections.
// Gives {added: [name], changed: [{name, keys}], deleted: [name], unchanged: n}.
export function importPreview(items, current, deleteMissing) {
  const result = { added: [], changed: [], deleted: [], unchanged: 0 };
  const seen = new Set();
  for (const item of items) {
    const key = String(item.id ?? "") || String(item.name ?? "");
    const old = findIn(current, key);
    if (!old) {
      result.added.push(item.name || key || "(no name)");
      continue;
    }
    seen.add(old.id);
    const keys = Object.keys(item).filter((k) => {
      if (["id", "created", "updated"].includes(k)) return false;
      if (k === "fields") return fieldsChange(item.fields || [], old.fields || [], deleteMissing);
      return canonical(item[k]) !== canonical(old[k]);
    });
    if (deleteMissing && !("fields" in item) && (old.fields || []).some((f) => !f.system)) keys.push("fields");
    if (keys.length) result.changed.push({ name: old.name, keys });
    else result.unchanged++;
  }
  if (deleteMissing) {
    result.deleted = current.filter((c) => !c.system && !seen.has(c.id)).map((c) => c.name);
  }
  return result;
}

// Reads the text of an import: a JSON array of collection objects. Throws an Error with a
// readable message otherwise.
export function parseImport(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new Error(`This is not valid JSON (${err.message}).`);
  }
  if (!Array.isArray(value)) throw new Error("The JSON must be an array of collections.");
  if (!value.length) throw new Error("The array has no collections.");
  value.forEach((item, i) => {
    if (!item || typeof item !== "object" || Array.isArray(item)) {
      throw new Error(`Item ${i + 1} is not a collection object.`);
    }
  });
  return value;
}
