// The cron jobs of the server and a way to run one at once. The server starts the job in the
// background and answers at once, so "started" is all that can be reported.
import { html, useState } from "../html.js";
import { api } from "../api.js";
import { FormError, Spinner, notify, useLoad } from "../ui.js";

export default function Crons() {
  const { data: jobs, error, loading } = useLoad(() => api.get("/crons"), []);
  const [running, setRunning] = useState(() => new Set());

  async function run(id) {
    if (running.has(id)) return;
    setRunning((s) => new Set(s).add(id));
    try {
      await api.post(`/crons/${encodeURIComponent(id)}`);
      notify(`The job ${id} was started.`);
    } catch (err) {
      notify(`${id}: ${err.message}`, "error");
    } finally {
      setRunning((s) => { const next = new Set(s); next.delete(id); return next; });
    }
  }

  return html`<section aria-labelledby="crons-title">
    <h1 id="crons-title">Cron jobs</h1>
    <p class="muted">Jobs run at the minutes their expressions select (times in UTC).</p>
    <${FormError} error=${error} />
    ${loading ? html`<${Spinner} />` : html`<div class="table-wrap">
      <table>
        <thead><tr>
          <th scope="col">Job</th>
          <th scope="col">Expression</th>
          <th scope="col">Actions</th>
        </tr></thead>
        <tbody>
          ${(jobs || []).map((job) => html`<tr key=${job.id}>
            <td><code>${job.id}</code></td>
            <td><code>${job.expression}</code></td>
            <td>
              <button type="button" aria-label=${`Run now: ${job.id}`} aria-busy=${running.has(job.id) ? "true" : "false"}
                onClick=${() => run(job.id)}>Run now</button>
            </td>
          </tr>`)}
          ${jobs && jobs.length ? null : html`<tr><td class="empty" colspan="3">No cron jobs.</td></tr>`}
        </tbody>
      </table>
    </div>`}
  </section>`;
}
