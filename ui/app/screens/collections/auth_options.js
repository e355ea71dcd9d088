// The options of an auth collection: sign-in methods, multi-factor auth, one-time passwords,
// login alerts and token lifetimes. Templates and OAuth2 providers keep their stored values.
import { html } from "../../html.js";
import { CodeEditor } from "../../code_editor.js";
import { errorAt } from "./errors.js";
import { CheckOption } from "./field_types.js";
import { ListField, NumberField } from "./inputs.js";

const tokens = [
  ["authToken", "Auth token"],
  ["passwordResetToken", "Password reset token"],
  ["emailChangeToken", "E-mail change token"],
  ["verificationToken", "Verification token"],
  ["fileToken", "File token"],
];

// The error paths this section shows at their inputs.
export const authOptionPaths = [
  ["passwordAuth", "enabled"], ["passwordAuth", "identityFields"],
  ["mfa", "enabled"], ["mfa", "duration"], ["mfa", "rule"],
  ["otp", "enabled"], ["otp", "duration"], ["otp", "length"],
  ["oauth2", "enabled"], ["authAlert", "enabled"],
  ...tokens.map(([key]) => [key, "duration"]),
];

export function AuthOptions({ draft, update, errors }) {
  // Changes one key of an option group ("mfa", "otp", ...).
  const setIn = (group, key, value) => update({ [group]: { ...draft[group], [key]: value } });
  const err = (group, key) => errorAt(errors, group, key);
  const group = (key) => draft[key] || {};
  const providers = (group("oauth2").providers || []).length;

  return html`<section class="card" aria-labelledby="auth-title">
    <h2 id="auth-title">Authentication</h2>
    <div class="auth-grid">
      <fieldset>
        <legend>Password sign-in</legend>
        <${CheckOption} label="Password sign-in enabled" checked=${group("passwordAuth").enabled}
          onChange=${(v) => setIn("passwordAuth", "enabled", v)} error=${err("passwordAuth", "enabled")} />
        <${ListField} label="Identity fields" value=${group("passwordAuth").identityFields}
          onChange=${(v) => setIn("passwordAuth", "identityFields", v)}
          error=${err("passwordAuth", "identityFields")}
          hint="Fields with a UNIQUE index that identify the record at sign-in, tried in order." />
      </fieldset>
      <fieldset>
        <legend>Multi-factor authentication</legend>
        <${CheckOption} label="Multi-factor authentication enabled" checked=${group("mfa").enabled}
          onChange=${(v) => setIn("mfa", "enabled", v)} error=${err("mfa", "enabled")} />
        <${NumberField} label="MFA duration (seconds)" integer value=${group("mfa").duration}
          onChange=${(v) => setIn("mfa", "duration", v)} error=${err("mfa", "duration")} />
        <${CodeEditor} label="MFA rule" singleLine value=${group("mfa").rule}
          onChange=${(v) => setIn("mfa", "rule", v)} error=${err("mfa", "rule")}
          hint="Empty: every record needs a second factor." />
      </fieldset>
      <fieldset>
        <legend>One-time password</legend>
        <${CheckOption} label="One-time password enabled" checked=${group("otp").enabled}
          onChange=${(v) => setIn("otp", "enabled", v)} error=${err("otp", "enabled")} />
        <${NumberField} label="OTP duration (seconds)" integer value=${group("otp").duration}
          onChange=${(v) => setIn("otp", "duration", v)} error=${err("otp", "duration")} />
        <${NumberField} label="OTP length" integer value=${group("otp").length}
          onChange=${(v) => setIn("otp", "length", v)} error=${err("otp", "length")} />
      </fieldset>
      <fieldset>
        <legend>Other</legend>
        <${CheckOption} label="OAuth2 sign-in enabled" checked=${group("oauth2").enabled}
          onChange=${(v) => setIn("oauth2", "enabled", v)} error=${err("oauth2", "enabled")} />
        <p class="hint">${providers === 1 ? "1 provider configured." : `${providers} providers configured.`}</p>
        <${CheckOption} label="Alert on sign-in from a new location" checked=${group("authAlert").enabled}
          onChange=${(v) => setIn("authAlert", "enabled", v)} error=${err("authAlert", "enabled")} />
      </fieldset>
      <fieldset>
        <legend>Token durations (seconds)</legend>
        ${tokens.map(([key, label]) => html`<${NumberField} key=${key} label=${label} integer
          value=${group(key).duration} onChange=${(v) => setIn(key, "duration", v)}
          error=${err(key, "duration")} />`)}
      </fieldset>
    </div>
  </section>`;
}
