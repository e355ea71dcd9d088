// The logs: an hourly chart and a paged table of the entries that match the filter bar, and the
// details of one entry in a dialog. The filter, the toggles and the page live in the URL.
import { html, useEffect, useState } from "../html.js";
import { api } from "../api.js";
import { replaceQuery } from "../router.js";
import { CodeEditor } from "../code_editor.js";
import { Checkbox, FormError, useLoad, useStyle } from "../ui.js";
import { LogsChart } from "./logs/chart.js";
import { LogsTable } from "./logs/table.js";
import { LogDetail } from "./logs/detail.js";

const PER_PAGE = 30;

// The filter sent to the server: the typed one and the toggles, all of which must hold.
export function combinedFilter({ filter, onlyErrors, includeRequests }) {
  const parts = [];
  if (filter.trim()) parts.push(`(${filter.trim()})`);
  if (onlyErrors) parts.push("level > 0");
  if (!includeRequests) parts.push(`data.type != "request"`);
  return parts.join(" && ");
}

function Pager({ page, totalPages, totalItems, onPage }) {
  return html`<nav class="pager" aria-label="Pages of log entries">
    <span class="muted">${totalItems} ${totalItems === 1 ? "entry" : "entries"}</span>
    <button type="button" disabled=${page <= 1} onClick=${() => onPage(page - 1)}>Previous page</button>
    <span>Page ${page} of ${Math.max(totalPages, 1)}</span>
    <button type="button" disabled=${page >= totalPages} onClick=${() => onPage(page + 1)}>Next page</button>
  </nav>`;
}

export default function Logs({ query }) {
  useStyle(new URL("./logs/logs.css", import.meta.url).href);
  const filter = query.get("filter") || "";
  const onlyErrors = query.get("errors") === "1";
  const includeRequests = query.get("requests") !== "0";
  const page = Math.max(1, parseInt(query.get("page") || "1", 10) || 1);
  const combined = combinedFilter({ filter, onlyErrors, includeRequests });

  const [draft, setDraft] = useState(filter);
  useEffect(() => setDraft(filter), [filter]);
  const [openId, setOpenId] = useState(null);

  const list = useLoad(() => api.get("/logs", { page, perPage: PER_PAGE, sort: "-created", filter: combined }),
                       [combined, page]);
  const stats = useLoad(() => api.get("/logs/stats", { filter: combined }), [combined]);
  const refresh = () => { list.reload(); stats.reload(); };
  const apply = (text) => replaceQuery({ filter: text.trim(), page: "" });
  // A bad filter fails both; the statistics give the more telling message.
  const error = stats.error || list.error;
  const result = list.data || { items: [], page: 1, totalPages: 0, totalItems: 0 };

  return html`<section class="logs-screen" aria-labelledby="logs-title">
    <h1 id="logs-title">Logs</h1>
    <div class="toolbar">
      <div class="grow">
        <${CodeEditor} label="Filter" singleLine value=${draft} onChange=${setDraft} onSubmit=${apply}
          placeholder='e.g. data.status >= 400 && data.url ~ "/api/collections"'
          error=${error && filter ? error.message : ""} />
      </div>
      <button type="button" class="primary" onClick=${() => apply(draft)}>Apply filter</button>
      <button type="button" onClick=${refresh}>Refresh</button>
    </div>
    <div class="toolbar logs-toggles">
      <${Checkbox} label="Only errors" checked=${onlyErrors}
        onChange=${(on) => replaceQuery({ errors: on ? "1" : "", page: "" })} />
      <${Checkbox} label="Include requests" checked=${includeRequests}
        onChange=${(on) => replaceQuery({ requests: on ? "" : "0", page: "" })} />
    </div>
    ${error && !filter ? html`<${FormError} error=${error} />` : null}
    <${LogsChart} items=${stats.data} loading=${stats.loading} />
    <${LogsTable} items=${result.items} loading=${list.loading} onOpen=${(log) => setOpenId(log.id)} />
    <${Pager} page=${result.page || page} totalPages=${result.totalPages} totalItems=${result.totalItems}
      onPage=${(p) => replaceQuery({ page: p > 1 ? String(p) : "" })} />
    <${LogDetail} id=${openId} onClose=${() => setOpenId(null)} />
  </section>`;
}
