// Superuser sign-in with a password.
import { html, useState } from "../html.js";
import { signIn } from "../api.js";
import { Field, FormError } from "../ui.js";

export default function Login() {
  const [identity, setIdentity] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await signIn(identity, password);  // the shell moves on to the next screen
    } catch (err) {
      // With multi-factor auth on, a right password answers 401 with the id of the started MFA
      // session: a second method has to follow.
      setError(err.status === 401 && err.body?.mfaId
        ? "The password is right, but this account needs a second sign-in method as well."
        : err);
      setBusy(false);
    }
  }

  return html`<form class="card narrow" onSubmit=${submit}>
    <h1>Sign in</h1>
    <p class="muted">Superusers only.</p>
    <${Field} label="E-mail" type="email" value=${identity} onInput=${setIdentity}
      autocomplete="username" required autofocus />
    <${Field} label="Password" type="password" value=${password} onInput=${setPassword}
      autocomplete="current-password" required />
    <${FormError} error=${error} />
    <button type="submit" class="primary" disabled=${busy}>Sign in</button>
  </form>`;
}
