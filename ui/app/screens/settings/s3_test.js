// "Test connection" of an S3 group (file storage or backups): the server writes and deletes a
// small object with the *stored* settings of the group, not with what the form shows, hence
// the hint. Success is read out politely; the server's refusal, raw error included, as an alert.
import { html, useState } from "../../html.js";
import { api } from "../../api.js";
import { useId } from "../../ui.js";

export function S3Test({ filesystem, label }) {
  const hintId = useId("hint");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState(null);

  async function run() {
    if (busy) return;
    setBusy(true);
    setOutcome(null);
    try {
      await api.post("/settings/test/s3", { filesystem });
      setOutcome({ ok: true });
    } catch (err) {
      setOutcome({ error: err.message });
    } finally {
      setBusy(false);
    }
  }

  const status = busy ? "Testing the S3 connection…" : outcome?.ok ? "The S3 connection works." : "";
  return html`<div class="settings-test">
    <div class="settings-test-row">
      <button type="button" onClick=${run} aria-describedby=${hintId}
        aria-disabled=${busy ? "true" : undefined}
        aria-label=${busy ? `Testing the connection of ${label}…` : `Test connection of ${label}`}>
        ${busy ? "Testing…" : "Test connection"}
      </button>
      <p class="hint" id=${hintId}>Tests the saved settings; save first.</p>
    </div>
    <p class=${`test-status${outcome?.ok ? " ok" : ""}`} role="status">${status}</p>
    ${outcome?.error ? html`<p class="form-error" role="alert">${outcome.error}</p>` : null}
  </div>`;
}
