// "Impersonate" on a record of an auth collection: a token that acts as that record, made by the
// superuser for testing what the record may see (a non-renewable token; 0 s takes the
// collection's own token duration).
import { html, useState } from "../../html.js";
import { api } from "../../api.js";
import { Dialog, Field, FormError } from "../../ui.js";

export function ImpersonateDialog({ open, collection, record, onClose }) {
  const [duration, setDuration] = useState("0");
  const [token, setToken] = useState("");
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const data = await api.post(
        `/collections/${encodeURIComponent(collection.name)}/impersonate/${encodeURIComponent(record.id)}`,
        { duration: Number(duration) || 0 });
      setToken(data.token);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  function close() {
    setToken("");
    setError(null);
    onClose();
  }

  return html`<${Dialog} title=${`Impersonate ${record.id}`} open=${open} onClose=${close}>
    <form onSubmit=${submit}>
      <${Field} label="Token duration in seconds" type="number" min="0" value=${duration}
        onInput=${setDuration} hint="0: the collection's auth token duration."
        error=${error && error.fieldMessage ? error.fieldMessage("duration") : ""} />
      <${FormError} error=${error} />
      ${token ? html`<${Field} label="Token" type="textarea" value=${token} readonly
        hint="Send it as the Authorization header to act as this record." />` : null}
      <div class="actions">
        ${token ? html`<button type="button" onClick=${() => navigator.clipboard?.writeText(token)}>Copy token</button>` : null}
        <button type="button" onClick=${close}>Close</button>
        <button type="submit" class="primary" disabled=${busy}>Create token</button>
      </div>
    </form>
  </${Dialog}>`;
}
