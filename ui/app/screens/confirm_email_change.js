// The link of the e-mail change mail (sent to the new address): the account's password confirms
// the move.
import { html, useEffect, useState } from "../html.js";
import { Field, FormError } from "../ui.js";
import { INVALID_LINK, confirmToken, refusal, tokenClaims } from "./confirm_token.js";

export default function ConfirmEmailChange({ params }) {
  const claims = tokenClaims(params.token);
  const [password, setPassword] = useState("");
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  // The screen stays mounted from one link to the next: each token starts over.
  useEffect(() => { setPassword(""); setError(null); setDone(false); }, [params.token]);

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await confirmToken(claims, "confirm-email-change", params.token, { password });
      setDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  if (!claims) {
    return html`<section class="card narrow">
      <h1>Confirm your new e-mail</h1>
      <p class="form-error" role="alert">${INVALID_LINK}</p>
    </section>`;
  }
  const newEmail = typeof claims.newEmail === "string" ? claims.newEmail : "";
  if (done) {
    return html`<section class="card narrow">
      <h1>E-mail changed</h1>
      <p role="status">${newEmail ? `Sign in with ${newEmail} from now on.` : "Sign in with your new e-mail from now on."}</p>
    </section>`;
  }
  const fieldError = (name) => (error && error.fieldMessage ? error.fieldMessage(name) : "");
  return html`<form class="card narrow" onSubmit=${submit}>
    <h1>Confirm your new e-mail</h1>
    ${newEmail ? html`<p class="muted">Your account moves to ${newEmail}.</p>` : null}
    <${Field} label="Password" type="password" value=${password} onInput=${setPassword}
      autocomplete="current-password" required autofocus error=${fieldError("password")}
      hint="The password of your account." />
    <${FormError} error=${error && refusal(error)} />
    <button type="submit" class="primary" disabled=${busy}>Confirm new e-mail</button>
  </form>`;
}
