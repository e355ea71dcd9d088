// The dialog with every field of one log entry, fetched fresh by its id.
import { html } from "../../html.js";
import { api } from "../../api.js";
import { Dialog, FormError, Spinner, formatDate, useLoad } from "../../ui.js";
import { levelName } from "./levels.js";

export function LogDetail({ id, onClose }) {
  const { data: log, error, loading } = useLoad(
    () => (id ? api.get(`/logs/${encodeURIComponent(id)}`) : null), [id]);
  return html`<${Dialog} title="Log entry" open=${!!id} onClose=${onClose} wide>
    ${loading ? html`<${Spinner} />` : null}
    <${FormError} error=${error} />
    ${log ? html`<dl class="log-detail">
      <dt>ID</dt><dd><code>${log.id}</code></dd>
      <dt>Time</dt><dd>${formatDate(log.created)} <span class="muted">(${log.created})</span></dd>
      <dt>Level</dt><dd>${levelName(log.level)} (${log.level})</dd>
      <dt>Message</dt><dd>${log.message}</dd>
      <dt>Data</dt><dd><pre class="json">${JSON.stringify(log.data ?? {}, null, 2)}</pre></dd>
    </dl>` : null}
    <div class="actions"><button type="button" onClick=${onClose}>Close</button></div>
  </${Dialog}>`;
}
