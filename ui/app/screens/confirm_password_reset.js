// The link of the password-reset mail: a new password, typed twice.
import { html, useEffect, useState } from "../html.js";
import { Field, FormError } from "../ui.js";
import { INVALID_LINK, confirmToken, refusal, tokenClaims } from "./confirm_token.js";

export default function ConfirmPasswordReset({ params }) {
  const claims = tokenClaims(params.token);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  // The screen stays mounted from one link to the next: each token starts over.
  useEffect(() => { setPassword(""); setConfirm(""); setError(null); setDone(false); }, [params.token]);

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await confirmToken(claims, "confirm-password-reset", params.token,
                         { password, passwordConfirm: confirm });
      setDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  if (!claims) {
    return html`<section class="card narrow">
      <h1>Reset your password</h1>
      <p class="form-error" role="alert">${INVALID_LINK}</p>
    </section>`;
  }
  if (done) {
    return html`<section class="card narrow">
      <h1>Password changed</h1>
      <p role="status">Sign in with your new password. Other devices were signed out.</p>
    </section>`;
  }
  const fieldError = (name) => (error && error.fieldMessage ? error.fieldMessage(name) : "");
  return html`<form class="card narrow" onSubmit=${submit}>
    <h1>Reset your password</h1>
    ${claims.email ? html`<p class="muted">For ${claims.email}</p>` : null}
    <${Field} label="New password" type="password" value=${password} onInput=${setPassword}
      autocomplete="new-password" required autofocus error=${fieldError("password")} />
    <${Field} label="Confirm new password" type="password" value=${confirm} onInput=${setConfirm}
      autocomplete="new-password" required error=${fieldError("passwordConfirm")} />
    <${FormError} error=${error && refusal(error)} />
    <button type="submit" class="primary" disabled=${busy}>Set new password</button>
  </form>`;
}
