// The list of collections beside the records, to switch between them; a search narrows it.
import { html, useState } from "../../html.js";
import { href } from "../../router.js";

export function CollectionsList({ items, current }) {
  const [search, setSearch] = useState("");
  const needle = search.trim().toLowerCase();
  // System collections ("_superusers", ...) after the project's own.
  const sorted = [...(items || [])].sort((a, b) =>
    (a.name.startsWith("_") - b.name.startsWith("_")) || a.name.localeCompare(b.name));
  const shown = needle ? sorted.filter((c) => c.name.toLowerCase().includes(needle)) : sorted;
  return html`<nav class="records-side" aria-label="Collections">
    <input type="search" aria-label="Search collections" placeholder="Search collections"
      value=${search} onInput=${(e) => setSearch(e.currentTarget.value)} />
    <ul>
      ${shown.map((c) => html`<li key=${c.id}>
        <a href=${href(`/collections/${encodeURIComponent(c.name)}/records`)}
          aria-current=${c.name === current ? "page" : undefined}>
          <span class="name">${c.name}</span>
          ${c.type !== "base" ? html`<span class="kind">${c.type}</span>` : null}
        </a>
      </li>`)}
      ${shown.length ? null : html`<li class="muted">No collection matches.</li>`}
    </ul>
  </nav>`;
}
