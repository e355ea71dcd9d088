// The table of log entries. Each row opens the entry's details: a click anywhere on the row, or
// the button in its message cell (which the keyboard reaches).
import { html } from "../../html.js";
import { formatDate } from "../../ui.js";
import { levelKind, levelName } from "./levels.js";

function RequestCell({ data }) {
  if (!data || data.type !== "request") return html`<span class="muted">–</span>`;
  return html`<span class="log-request">
    <strong>${data.method}</strong> <code>${data.url}</code> <span>${data.status}</span>
  </span>`;
}

export function LogsTable({ items, loading, onOpen }) {
  const rowClick = (log) => (e) => {
    if (e.target.closest("a, button")) return;
    onOpen(log);
  };
  return html`<div class="table-wrap logs-table" aria-busy=${loading ? "true" : "false"}>
    <table>
      <caption class="visually-hidden">Log entries, newest first</caption>
      <thead><tr>
        <th scope="col">Time</th>
        <th scope="col">Level</th>
        <th scope="col">Message</th>
        <th scope="col">Request</th>
      </tr></thead>
      <tbody>
        ${items.map((log) => html`<tr key=${log.id} onClick=${rowClick(log)}>
          <td class="nowrap">${formatDate(log.created)}</td>
          <td><span class=${`log-level ${levelKind(log.level)}`}>${levelName(log.level)}</span></td>
          <td><button type="button" class="link log-open" onClick=${() => onOpen(log)}
            aria-label=${`${log.message || "(no message)"}: show details`}>${log.message || "(no message)"}</button></td>
          <td><${RequestCell} data=${log.data} /></td>
        </tr>`)}
        ${items.length ? null : html`<tr><td class="empty" colspan="4">${loading ? "Loading…" : "No log entries."}</td></tr>`}
      </tbody>
    </table>
  </div>`;
}
