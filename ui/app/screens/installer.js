// The first run: the link printed by the server carries a short-lived token of a placeholder
// superuser; it creates the first real superuser (the server then removes the placeholder) and
// signs in as it.
import { html, useState } from "../html.js";
import { api, signIn } from "../api.js";
import { navigate } from "../router.js";
import { Field, FormError } from "../ui.js";

export default function Installer({ params }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  async function submit(e) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await api.post("/collections/_superusers/records",
        { email, password, passwordConfirm: confirm }, { token: params.token });
      await signIn(email, password);
      navigate("/collections");
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  }

  const fieldError = (name) => (error && error.fieldMessage ? error.fieldMessage(name) : "");
  return html`<form class="card narrow" onSubmit=${submit}>
    <h1>Create your first superuser</h1>
    <p class="muted">This account manages collections, settings and every record.</p>
    <${Field} label="E-mail" type="email" value=${email} onInput=${setEmail}
      autocomplete="username" required autofocus error=${fieldError("email")} />
    <${Field} label="Password" type="password" value=${password} onInput=${setPassword}
      autocomplete="new-password" required minlength="8" error=${fieldError("password")} />
    <${Field} label="Confirm password" type="password" value=${confirm} onInput=${setConfirm}
      autocomplete="new-password" required error=${fieldError("passwordConfirm")} />
    <${FormError} error=${error} />
    <button type="submit" class="primary" disabled=${busy}>Create and sign in</button>
  </form>`;
}
