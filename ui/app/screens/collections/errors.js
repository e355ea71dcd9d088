// Reading the validation errors of a failed collection save. The server nests them like the
// collection's JSON: {"name": {code, message}}, {"fields": {"2": {"max": {code, message}}}},
// {"passwordAuth": {"identityFields": {...}}}, {"indexes": {"0": {...}}}.

// An error entry of the map (and not a map of further keys).
export function isError(node) {
  return !!node && typeof node === "object" && typeof node.code === "string" &&
    typeof node.message === "string";
}

// The message at a path of the map, "" when there is none.
export function errorAt(data, ...path) {
  let node = data;
  for (const key of path) {
    if (!node || typeof node !== "object" || isError(node)) return "";
    node = node[key];
  }
  return isError(node) ? node.message : "";
}

// The sub-map at a path ({} when there is none or when the entry there is an error itself).
export function errorsAt(data, ...path) {
  let node = data;
  for (const key of path) {
    if (!node || typeof node !== "object" || isError(node)) return {};
    node = node[key];
  }
  return node && typeof node === "object" && !isError(node) ? node : {};
}

// Every error of the map with its path, in the map's order.
export function errorList(data, path = []) {
  if (isError(data)) return [{ path, message: data.message }];
  if (!data || typeof data !== "object") return [];
  return Object.entries(data).flatMap(([key, value]) => errorList(value, [...path, key]));
}
