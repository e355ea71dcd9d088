// One settings section as a form of its own, built from its field table (sections.js). It sends
// only its group: PATCH /settings {"<group>": {...}}; the server's field errors show at the
// fields, and the first field in error gets the focus. Tools (the connection tests) are no
// settings: a "tool" field sits among the fields, a section's "after" tool below its form.
import { html, useRef, useState } from "../../html.js";
import { api } from "../../api.js";
import { Checkbox, Field, FormError, Select, notify, useFocusFirstInvalid, useId } from "../../ui.js";
import { ListEditor } from "./list_editor.js";
import { S3Test } from "./s3_test.js";
import { TestEmail } from "./test_email.js";
import { errorAt, fromServer, getIn, setIn, toPayload } from "./values.js";

const inputTypes = { text: "text", url: "url", email: "email", number: "number", secret: "password" };
const tools = { s3Test: S3Test, testEmail: TestEmail };

function FieldView({ field, path, state, errors, set }) {
  const value = getIn(state, path);
  const error = errorAt(errors, path);
  const render = (sub, subPath) => html`<${FieldView} key=${subPath.join(".")} field=${sub} path=${subPath}
    state=${state} errors=${errors} set=${set} />`;
  switch (field.kind) {
    case "bool":
      return html`<${Checkbox} label=${field.label} checked=${value} onChange=${(on) => set(path, on)} />`;
    case "select": {
      // A stored value the table does not offer (another log level) stays visible and selected.
      const current = field.numeric ? Number(value) : value ?? "";
      const options = field.options.some(([v]) => v === current)
        ? field.options : [...field.options, [current, String(current)]];
      return html`<div class="select-field">
        <${Select} label=${field.label} value=${current} options=${options}
          onChange=${(v) => set(path, field.numeric ? Number(v) : v)} aria-invalid=${error ? "true" : undefined} />
        ${error ? html`<p class="error">${error}</p>` : null}
      </div>`;
    }
    case "lines":
      return html`<${Field} type="textarea" label=${field.label} hint=${field.hint} error=${error}
        value=${(value || []).join("\n")} onInput=${(text) => set(path, text.split("\n"))} rows="3" />`;
    case "group":
      return html`<fieldset class="settings-group">
        <legend>${field.label}</legend>
        ${field.fields.map((sub) => render(sub, [...path, sub.name]))}
      </fieldset>`;
    case "tool": {
      const Tool = tools[field.tool];
      return html`<${Tool} ...${field} />`;
    }
    case "list":
      return html`<${ListEditor} field=${field} path=${path} items=${value || []} errors=${errors}
        onChange=${(items) => set(path, items)} renderField=${render} />`;
    default: {
      const secret = field.kind === "secret";
      const number = field.kind === "number";
      return html`<${Field} type=${inputTypes[field.kind || "text"]} label=${field.label} error=${error}
        hint=${secret ? "Leave empty to keep the stored one." : field.hint} value=${value}
        min=${field.min} step=${number ? 1 : undefined} inputmode=${number ? "numeric" : undefined}
        autocomplete=${secret ? "new-password" : field.autocomplete}
        onInput=${(v) => set(path, number && v !== "" ? Number(v) : v)} />`;
    }
  }
}

export function SectionForm({ section, initial }) {
  const titleId = useId("sec");
  const form = useRef(null);
  const [state, setState] = useState(() => fromServer(section.fields, initial));
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const errors = error?.data?.[section.key] || {};

  useFocusFirstInvalid(form, error);

  async function submit(e) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await api.patch("/settings", { [section.key]: toPayload(section.fields, state) });
      // The typed secrets are stored now; what else was typed meanwhile stays in the form.
      setState((s) => fromServer(section.fields, s));
      setError(null);
      notify("Saved.");
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  const set = (path, value) => setState((s) => setIn(s, path, value));
  const After = section.after ? tools[section.after] : null;
  return html`<div class="card settings-section">
    <form ref=${form} aria-labelledby=${titleId} onSubmit=${submit} noValidate>
      <h2 id=${titleId} tabindex="-1" data-section=${section.key}>${section.title}</h2>
      ${section.intro ? html`<p class="muted">${section.intro}</p>` : null}
      ${section.fields.map((f) => html`<${FieldView} key=${f.name} field=${f} path=${[f.name]}
        state=${state} errors=${errors} set=${set} />`)}
      <${FormError} error=${error} />
      <div class="actions">
        <button type="submit" class="primary" aria-disabled=${busy ? "true" : undefined} aria-label=${`Save ${section.title}`}>Save</button>
      </div>
    </form>
    ${After ? html`<${After} />` : null}
  </div>`;
}
