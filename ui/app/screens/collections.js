// The list of collections: search, system collections behind a toggle, links to the records and
// the editor of each, and the export of all collections as one JSON file.
import { html, useEffect, useState } from "../html.js";
import { collections, loadCollections } from "../api.js";
import { href, navigate, replaceQuery } from "../router.js";
import { Checkbox, Field, FormError, Spinner, notify, useStyle } from "../ui.js";

const style = new URL("./collections/collections.css", import.meta.url).href;

// Saves a JSON value as a file through a temporary link (no page change, no server round trip).
function download(value, fileName) {
  const blob = new Blob([JSON.stringify(value, null, 2)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export default function Collections({ query }) {
  useStyle(style);
  const [error, setError] = useState(null);
  const search = query.get("q") || "";
  const showSystem = query.get("system") === "1";
  useEffect(() => {
    loadCollections().catch(setError);
  }, []);

  async function exportAll() {
    try {
      download(await loadCollections(), "collections.json");
    } catch (err) {
      notify(err.message, "error");
    }
  }

  const all = collections.value;
  const words = search.trim().toLowerCase();
  const matches = (all || []).filter((c) => !words || c.name.toLowerCase().includes(words) ||
    c.id.toLowerCase().includes(words));
  // Own collections first, system ones after them (when shown); by name within each group.
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const rows = [...matches.filter((c) => !c.system).sort(byName),
    ...(showSystem ? matches.filter((c) => c.system).sort(byName) : [])];
  const hiddenSystem = matches.filter((c) => c.system).length;

  return html`<div class="coll-screen">
    <div class="coll-head">
      <h1>Collections</h1>
      <div class="toolbar">
        <button type="button" class="primary" onClick=${() => navigate("/collections/new")}>New collection</button>
        <button type="button" onClick=${() => navigate("/collections/import")}>Import collections</button>
        <button type="button" onClick=${exportAll} disabled=${!all}>Export collections</button>
      </div>
    </div>
    <div class="toolbar">
      <div class="grow">
        <${Field} label="Search collections" type="search" value=${search}
          onInput=${(v) => replaceQuery({ q: v })} placeholder="Name or id" />
      </div>
      <${Checkbox} label="Show system collections" checked=${showSystem}
        onChange=${(v) => replaceQuery({ system: v ? "1" : "" })} />
    </div>
    <${FormError} error=${error} />
    ${all === null && !error ? html`<${Spinner} />` : html`<div class="table-wrap">
      <table>
        <caption class="muted" style="text-align:left;padding:8px 10px">
          ${rows.length === 1 ? "1 collection" : `${rows.length} collections`}${!showSystem && hiddenSystem
            ? ` (${hiddenSystem} system ${hiddenSystem === 1 ? "collection" : "collections"} hidden)` : ""}
        </caption>
        <thead><tr><th scope="col">Name</th><th scope="col">Type</th><th scope="col">Fields</th>
          <th scope="col">Actions</th></tr></thead>
        <tbody>
          ${rows.length ? rows.map((c) => html`<tr key=${c.id}>
            <td><a href=${href(`/collections/${encodeURIComponent(c.name)}/records`)}>${c.name}</a>
              ${c.system ? html` <span class="badge">system</span>` : null}</td>
            <td>${c.type}</td>
            <td>${(c.fields || []).length}</td>
            <td class="actions-cell">
              <a href=${href(`/collections/${encodeURIComponent(c.name)}/edit`)}
                aria-label=${`Edit ${c.name}`}>Edit</a>
            </td>
          </tr>`) : html`<tr><td class="empty" colspan="4">
            ${words ? "No collection matches the search." : "No collections yet."}</td></tr>`}
        </tbody>
      </table>
    </div>`}
  </div>`;
}
