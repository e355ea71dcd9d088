// The dashboard's shell: the session, the navigation and the screen of the current route.
// Screens are loaded when first shown, so the first paint needs only the shell and its screen.
import { batch, html, render, useEffect, useState } from "./html.js";
import { session, refreshSession, signOut } from "./api.js";
import { route, match, href, navigate } from "./router.js";
import { Notices, Spinner } from "./ui.js";

// Route patterns and the modules of their screens, most specific first.
const screens = [
  ["/kdinstal/:token", () => import("./screens/installer.js"), { public: true }],
  ["/login", () => import("./screens/login.js"), { public: true }],
  ["/auth/confirm-verification/:token", () => import("./screens/confirm_verification.js"), { public: true }],
  ["/auth/confirm-password-reset/:token", () => import("./screens/confirm_password_reset.js"), { public: true }],
  ["/auth/confirm-email-change/:token", () => import("./screens/confirm_email_change.js"), { public: true }],
  ["/collections", () => import("./screens/collections.js")],
  ["/collections/new", () => import("./screens/collection_editor.js")],
  ["/collections/import", () => import("./screens/collections_import.js")],
  ["/collections/:name/edit", () => import("./screens/collection_editor.js")],
  ["/collections/:name/records", () => import("./screens/records.js")],
  ["/logs", () => import("./screens/logs.js")],
  ["/settings", () => import("./screens/settings.js")],
  ["/crons", () => import("./screens/crons.js")],
  ["/backups", () => import("./screens/backups.js")],
];

const nav = [
  ["/collections", "Collections"],
  ["/logs", "Logs"],
  ["/settings", "Settings"],
  ["/crons", "Cron jobs"],
  ["/backups", "Backups"],
];

function findScreen(path) {
  for (const [pattern, load, options = {}] of screens) {
    const params = match(pattern, path);
    if (params) return { pattern, load, params, ...options };
  }
  return null;
}

const loaded = new Map();
function Screen({ found, query }) {
  const [module, setModule] = useState(() => loaded.get(found.pattern) || null);
  const [error, setError] = useState(null);
  useEffect(() => {
    if (loaded.has(found.pattern)) {
      setModule(loaded.get(found.pattern));
      return;
    }
    let live = true;
    setModule(null);
    found.load().then((m) => {
      loaded.set(found.pattern, m);
      if (live) setModule(m);
    }).catch((err) => live && setError(err));
    return () => { live = false; };
  }, [found.pattern]);
  useEffect(() => {
    if (module) document.body.dataset.ready = "1";
  }, [module]);
  if (error) return html`<p class="form-error" role="alert">This screen could not be loaded.</p>`;
  if (!module) return html`<${Spinner} />`;
  const View = module.default;
  return html`<${View} params=${found.params} query=${query} />`;
}

function Shell({ children, path }) {
  const email = session.value?.record?.email ?? "";
  return html`<div class="shell">
    <a class="skip" href="#main" onClick=${(e) => { e.preventDefault(); document.getElementById("main")?.focus(); }}>Skip to content</a>
    <header class="topbar">
      <a class="brand" href=${href("/collections")}>Keldra</a>
      <nav aria-label="Main">
        <ul>
          ${nav.map(([to, label]) => html`<li><a href=${href(to)}
            aria-current=${path === to || path.startsWith(to + "/") ? "page" : undefined}>${label}</a></li>`)}
        </ul>
      </nav>
      <div class="account">
        <span class="who" title="Signed in as">${email}</span>
        <button type="button" onClick=${() => batch(() => { navigate("/login"); signOut(); })}>Sign out</button>
      </div>
    </header>
    <main id="main" tabindex="-1">${children}</main>
  </div>`;
}

function App() {
  const { path, query } = route.value;
  const signedIn = !!session.value;
  const found = findScreen(path);

  useEffect(() => {
    if (!found) navigate(signedIn ? "/collections" : "/login");
    else if (!found.public && !signedIn) navigate("/login", { next: path === "/" ? undefined : path });
    else if (path === "/login" && signedIn) navigate(query.get("next") || "/collections");
  }, [path, signedIn]);

  if (!found || (!found.public && !signedIn)) return html`<${Spinner} />`;
  const screen = html`<${Screen} found=${found} query=${query} />`;
  return html`${found.public ? html`<main id="main" class="public">${screen}</main>` : html`<${Shell} path=${path}>${screen}</${Shell}>`}
    <${Notices} />`;
}

refreshSession();
// Tokens are renewed every 15 minutes while the dashboard is open.
setInterval(refreshSession, 15 * 60 * 1000);
const root = document.getElementById("app");
root.textContent = "";  // the start-up notice of index.html
render(html`<${App} />`, root);
