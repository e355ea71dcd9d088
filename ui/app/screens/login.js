// Superuser sign-in with a password or, when the superusers collection allows it, with a
// one-time password mailed to the address. With multi-factor auth on, the first method that
// succeeds answers 401 with the id of an MFA session, and the other method finishes the sign-in
// with that id.
import { html, useEffect, useRef, useState } from "../html.js";
import { request, setSession } from "../api.js";
import { Field, FormError } from "../ui.js";

const COLLECTION = "/collections/_superusers";

// The sign-in methods on offer; password only until they are known or when they cannot be.
function useAuthMethods() {
  const [methods, setMethods] = useState(null);
  useEffect(() => {
    let live = true;
    request("GET", `${COLLECTION}/auth-methods`, { token: "" })
      .then((m) => live && setMethods(m))
      .catch(() => live && setMethods(null));
    return () => { live = false; };
  }, []);
  return methods;
}

// Puts the focus on the first field of a step when the step appears (once its controls are
// enabled), so that the keyboard goes on where the eyes do.
function useFocusFirst(step, ready = true) {
  const box = useRef(null);
  const shown = useRef(step);
  const pending = useRef(false);
  useEffect(() => {
    if (shown.current !== step) {  // the page's own autofocus serves the first step
      shown.current = step;
      pending.current = true;
    }
    if (!pending.current || !ready) return;
    const target = box.current?.querySelector("input:not([readonly]), button[type=submit]");
    if (target) {
      target.focus();
      pending.current = false;
    }
  }, [step, ready]);
  return box;
}

function PasswordStep({ email, setEmail, locked, busy, onSubmit }) {
  const [password, setPassword] = useState("");
  return html`<form onSubmit=${(e) => { e.preventDefault(); onSubmit(password); }}>
    <${Field} label="E-mail" type="email" value=${email} onInput=${setEmail}
      autocomplete="username" required autofocus readonly=${locked} />
    <${Field} label="Password" type="password" value=${password} onInput=${setPassword}
      autocomplete="current-password" required />
    <button type="submit" class="primary" disabled=${busy}>Sign in</button>
  </form>`;
}

// Asks for the code to be mailed, then for the code. onSend(email) gives the OTP id.
function OTPStep({ email, setEmail, locked, busy, onSend, onSubmit }) {
  const [otpId, setOtpId] = useState("");
  const [code, setCode] = useState("");
  const codeBox = useFocusFirst(otpId, !busy);

  async function send(e) {
    e?.preventDefault();
    const id = await onSend(email);
    if (id) {
      setCode("");
      setOtpId(id);
    }
  }

  if (!otpId) {
    return html`<form onSubmit=${send}>
      <${Field} label="E-mail" type="email" value=${email} onInput=${setEmail}
        autocomplete="username" required autofocus readonly=${locked} />
      <button type="submit" class="primary" disabled=${busy}>Send the code</button>
    </form>`;
  }
  return html`<form ref=${codeBox} onSubmit=${(e) => { e.preventDefault(); onSubmit(otpId, code); }}>
    <p role="status">${locked
      ? `A one-time password is on its way to ${email}.`
      : `If ${email} belongs to a superuser, a one-time password is on its way there.`}</p>
    <${Field} label="One-time password" value=${code} onInput=${setCode}
      autocomplete="one-time-code" inputmode="numeric" spellcheck="false" required />
    <div class="actions">
      <button type="button" disabled=${busy} onClick=${send}>Send a new code</button>
      <button type="submit" class="primary" disabled=${busy}>Sign in</button>
    </div>
  </form>`;
}

export default function Login() {
  const methods = useAuthMethods();
  const otpOn = !!methods?.otp?.enabled;
  const [method, setMethod] = useState("password");
  const [email, setEmail] = useState("");
  const [mfa, setMfa] = useState(null);  // {id, passed} once the first of two methods passed
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const box = useFocusFirst(method, !busy);

  async function run(call) {
    setBusy(true);
    setError(null);
    try {
      return await call();
    } catch (err) {
      setError(err);
      return null;
    } finally {
      setBusy(false);
    }
  }

  // A sign-in by the method: the session on success (the shell then moves on), the other
  // method when this one was the first of two.
  async function signInWith(passed, path, body) {
    await run(async () => {
      try {
        const data = await request("POST", `${COLLECTION}/${path}`, {
          body: mfa ? { ...body, mfaId: mfa.id } : body,
          token: "",
        });
        setSession(data.token, data.record);
      } catch (err) {
        if (err.status !== 401 || !err.body?.mfaId || mfa) throw err;
        setMfa({ id: err.body.mfaId, passed });
        setMethod(passed === "password" ? "otp" : "password");
      }
    });
  }

  const sendCode = (address) => run(async () => {
    const data = await request("POST", `${COLLECTION}/request-otp`, {
      body: { email: address },
      token: "",
    });
    return data.otpId;
  });

  const switchTo = (next) => {
    setError(null);
    setMethod(next);
  };

  let note = html`<p class="muted">Superusers only.</p>`;
  if (mfa) {
    note = html`<p role="status">${mfa.passed === "password"
      ? "The password is right. This account also needs a one-time password, sent by e-mail."
      : "The one-time password is right. This account also needs its password."}</p>`;
  }

  return html`<section class="card narrow" ref=${box} aria-labelledby="login-title">
    <h1 id="login-title">Sign in</h1>
    ${note}
    <${FormError} error=${error} />
    ${method === "otp"
      ? html`<${OTPStep} key=${mfa ? "second" : "first"} email=${email} setEmail=${setEmail}
          locked=${!!mfa} busy=${busy} onSend=${sendCode}
          onSubmit=${(otpId, code) => signInWith("otp", "auth-with-otp", { otpId, password: code })} />`
      : html`<${PasswordStep} key=${mfa ? "second" : "first"} email=${email} setEmail=${setEmail}
          locked=${!!mfa} busy=${busy}
          onSubmit=${(password) => signInWith("password", "auth-with-password",
                                              { identity: email, password })} />`}
    ${!mfa && otpOn ? html`<p class="switch">
      ${method === "otp"
        ? html`<button type="button" class="link" onClick=${() => switchTo("password")}>Sign in with a password</button>`
        : html`<button type="button" class="link" onClick=${() => switchTo("otp")}>Sign in with a one-time password</button>`}
    </p>` : null}
  </section>`;
}
