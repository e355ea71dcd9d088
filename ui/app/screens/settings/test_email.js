// "Send a test e-mail" below the mail settings: a dialog that has the server send a sample of
// one of the account mails through the *stored* mail settings. It sits outside the section's
// form (a form may not hold another), and the dialog gives the focus back to its button.
import { html, useEffect, useRef, useState } from "../../html.js";
import { api, loadCollections, session } from "../../api.js";
import { Dialog, Field, FormError, Select, notify, useFocusFirstInvalid, useId } from "../../ui.js";

const templates = [
  ["verification", "Verification"],
  ["password-reset", "Password reset"],
  ["email-change", "E-mail change confirmation"],
  ["otp", "One-time password"],
  ["login-alert", "Login alert"],
];
const SUPERUSERS = "_superusers";

function TestEmailForm({ onClose }) {
  const form = useRef(null);
  const [email, setEmail] = useState(session.value?.record?.email || "");
  const [template, setTemplate] = useState(templates[0][0]);
  const [collection, setCollection] = useState(SUPERUSERS);
  const [authNames, setAuthNames] = useState([SUPERUSERS]);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    loadCollections()
      .then((items) => setAuthNames(items.filter((c) => c.type === "auth").map((c) => c.name)))
      .catch(setError);
  }, []);
  useFocusFirstInvalid(form, error);

  async function submit(e) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api.post("/settings/test/email", { email, template, collection });
      setBusy(false);
      notify(`The test e-mail was sent to ${email}.`);
      onClose();
    } catch (err) {
      setBusy(false);
      setError(err);
    }
  }

  const fieldError = (name) => error?.fieldMessage?.(name) || "";
  return html`<form class="test-email-form" ref=${form} onSubmit=${submit} noValidate>
    <${Field} type="email" label="Send to" value=${email} onInput=${setEmail} error=${fieldError("email")}
      required autocomplete="email" autofocus />
    <${Select} label="Template" value=${template} options=${templates} onChange=${setTemplate}
      error=${fieldError("template")} />
    <${Select} label="Auth collection" value=${collection} options=${authNames} onChange=${setCollection}
      error=${fieldError("collection")} />
    <${FormError} error=${error} />
    <div class="actions">
      <button type="button" onClick=${onClose}>Cancel</button>
      <button type="submit" class="primary" aria-disabled=${busy ? "true" : undefined}>
        ${busy ? "Sending…" : "Send"}
      </button>
    </div>
  </form>`;
}

export function TestEmail() {
  const hintId = useId("hint");
  const [open, setOpen] = useState(false);
  return html`<div class="settings-test">
    <div class="settings-test-row">
      <button type="button" aria-haspopup="dialog" aria-describedby=${hintId}
        onClick=${() => setOpen(true)}>Send a test e-mail</button>
      <p class="hint" id=${hintId}>Uses the saved mail settings; save first.</p>
    </div>
    <${Dialog} title="Send a test e-mail" open=${open} onClose=${() => setOpen(false)}>
      <${TestEmailForm} onClose=${() => setOpen(false)} />
    </${Dialog}>
  </div>`;
}
