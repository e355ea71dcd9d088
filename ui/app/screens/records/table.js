// The records table: sortable column headers, a selection column and short readable cells.
import { html } from "../../html.js";
import { formatDate } from "../../ui.js";
import { FileChip } from "./files.js";
import { asList, isMultiple, recordLabel, shorten, stripTags } from "./values.js";

// "views" -> ascending, "-views" -> descending; the order of a column's clicks is
// none -> ascending -> descending -> none.
export function sortState(sort, name) {
  if (sort === name || sort === `+${name}`) return "ascending";
  if (sort === `-${name}`) return "descending";
  return "none";
}
function nextSort(sort, name) {
  const state = sortState(sort, name);
  return state === "none" ? name : state === "ascending" ? `-${name}` : "";
}
const arrows = { ascending: "▲", descending: "▼", none: "" };
const spoken = { ascending: "sorted ascending", descending: "sorted descending", none: "not sorted" };

function SortHeader({ name, sort, onSort }) {
  const state = sortState(sort, name);
  return html`<th scope="col" aria-sort=${state}>
    <button type="button" aria-label=${`${name}, ${spoken[state]}`} onClick=${() => onSort(nextSort(sort, name))}>
      ${name} <span class="sort-mark" aria-hidden="true">${arrows[state]}</span>
    </button>
  </th>`;
}

// The readable value of one field of a record.
export function Cell({ field, record, collection, collections, token }) {
  const value = record[field.name];
  switch (field.type) {
    case "bool":
      return value ? "Yes" : "No";
    case "date":
    case "autodate":
      return value ? html`<span class="nowrap">${formatDate(value)}</span>` : html`<span class="muted">–</span>`;
    case "number":
      return String(value ?? "");
    case "select":
      return asList(value).join(", ");
    case "json":
      return value === null || value === undefined ? html`<span class="muted">null</span>`
        : html`<code>${shorten(JSON.stringify(value), 40)}</code>`;
    case "relation": {
      const related = collections.find((c) => c.id === field.collectionId);
      const expanded = asList(record.expand?.[field.name]);
      const ids = asList(value);
      const labels = ids.map((id) => recordLabel(expanded.find((r) => r.id === id), related) || id);
      return shorten(labels.join(", "));
    }
    case "file":
      return html`<span class="files">${asList(value).map((name) =>
        html`<${FileChip} key=${name} collection=${collection} record=${record} name=${name} token=${token} />`)}</span>`;
    case "editor":
      return shorten(stripTags(value ?? ""));
    default:
      return shorten(value ?? "");
  }
}

export function RecordsTable({ collection, collections, items, columns, sort, onSort, selectable,
                               selected, onToggle, onToggleAll, onOpen, token, loading }) {
  const allChecked = items.length > 0 && items.every((r) => selected.has(r.id));
  const span = columns.length + 1 + (selectable ? 1 : 0);
  // A click anywhere on a row opens it; controls inside the row keep their own clicks.
  const rowClick = (record) => (e) => {
    if (e.target.closest("a, button, input, label")) return;
    onOpen(record);
  };
  return html`<div class="table-wrap records-table" aria-busy=${loading ? "true" : "false"}>
    <table>
      <caption class="visually-hidden">Records of ${collection.name}</caption>
      <thead><tr>
        ${selectable ? html`<th scope="col" class="select">
          <input type="checkbox" aria-label="Select all on this page" checked=${allChecked}
            disabled=${!items.length} onChange=${(e) => onToggleAll(e.currentTarget.checked)} />
        </th>` : null}
        <${SortHeader} name="id" sort=${sort} onSort=${onSort} />
        ${columns.map((f) => html`<${SortHeader} key=${f.name} name=${f.name} sort=${sort} onSort=${onSort} />`)}
      </tr></thead>
      <tbody>
        ${items.map((r) => html`<tr key=${r.id} class=${selected.has(r.id) ? "selected" : ""} onClick=${rowClick(r)}>
          ${selectable ? html`<td class="select">
            <input type="checkbox" aria-label=${`Select ${recordLabel(r, collection)}`}
              checked=${selected.has(r.id)} onChange=${(e) => onToggle(r.id, e.currentTarget.checked)} />
          </td>` : null}
          <td class="id"><button type="button" class="link" aria-label=${`Open ${recordLabel(r, collection)} (${r.id})`}
            onClick=${() => onOpen(r)}>${r.id}</button></td>
          ${columns.map((f) => html`<td key=${f.name} class=${`t-${f.type}${isMultiple(f) ? " multi" : ""}`}>
            <${Cell} field=${f} record=${r} collection=${collection} collections=${collections} token=${token} />
          </td>`)}
        </tr>`)}
        ${items.length ? null : html`<tr><td class="empty" colspan=${span}>${loading ? "Loading…" : "No records."}</td></tr>`}
      </tbody>
    </table>
  </div>`;
}
