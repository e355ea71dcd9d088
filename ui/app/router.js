// Hash routes: "#/collections/posts/records?filter=..." -> {path, query}. Screens keep their
// state (filters, sort, page) in the query so that a link or a reload shows the same view.
import { signal } from "./html.js";

function parse() {
  const raw = location.hash.replace(/^#/, "") || "/";
  const q = raw.indexOf("?");
  const path = q < 0 ? raw : raw.slice(0, q);
  const query = new URLSearchParams(q < 0 ? "" : raw.slice(q + 1));
  return { path: path.startsWith("/") ? path : "/" + path, query };
}

export const route = signal(parse());

addEventListener("hashchange", () => {
  route.value = parse();
});

function build(path, query) {
  const qs = query ? new URLSearchParams(
    Object.entries(query).filter(([, v]) => v !== undefined && v !== null && v !== "")).toString() : "";
  return "#" + path + (qs ? "?" + qs : "");
}

// A link target for a route.
export function href(path, query) {
  return build(path, query);
}

// Moves to a route (a new history entry).
// The route changes at once (not on the later "hashchange"), so that a state change made in the
// same step (signing out) meets the new route.
export function navigate(path, query) {
  location.hash = build(path, query);
  route.value = parse();
}

// Changes the query of the current route in place (no new history entry): filters and paging.
export function replaceQuery(changes) {
  const current = Object.fromEntries(route.value.query.entries());
  const next = { ...current, ...changes };
  history.replaceState(null, "", build(route.value.path, next));
  route.value = parse();
}

// The parameters of a pattern ("/collections/:name/records") matched against a path, or null.
export function match(pattern, path) {
  const want = pattern.split("/");
  const got = path.split("/");
  if (want.length !== got.length) return null;
  const params = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(":")) {
      if (!got[i]) return null;
      params[want[i].slice(1)] = decodeURIComponent(got[i]);
    } else if (want[i] !== got[i]) {
      return null;
    }
  }
  return params;
}
