// One form input per field type. Each gets the field, its value, onChange(value) and the
// server's message for it (shown under the input and tied to it for screen readers).
import { html } from "../../html.js";
import { Field, formatDate, useId } from "../../ui.js";
import { FileInput } from "./file_input.js";
import { isMultiple, jsonError } from "./values.js";

// The field's settings worth saying next to its name.
function hintOf(field) {
  const parts = [];
  if (field.type === "number" && (field.min !== null || field.max !== null)) {
    parts.push(`From ${field.min ?? "any"} to ${field.max ?? "any"}${field.onlyInt ? ", whole numbers" : ""}.`);
  } else if (field.type === "number" && field.onlyInt) parts.push("Whole numbers.");
  if (field.type === "date") parts.push("Your local time; stored as UTC.");
  if (isMultiple(field)) parts.push(`Up to ${field.maxSelect}.`);
  return parts.join(" ");
}

function Label({ field, id, as = "label" }) {
  const text = html`${field.name}${field.required ? html`<span aria-hidden="true"> *</span>` : null}
    <span class="type-tag" aria-hidden="true">${field.type}</span>`;
  return as === "legend" ? html`<legend id=${id}>${text}</legend>` : html`<label for=${id}>${text}</label>`;
}

function Message({ id, error, hint }) {
  if (error) return html`<p class="error" id=${`${id}-error`}>${error}</p>`;
  return hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null;
}

// A labelled native control (input, textarea or select) with its message.
function Control({ field, error, hint, children: render }) {
  const id = useId("rf");
  const described = error ? `${id}-error` : hint ? `${id}-hint` : undefined;
  return html`<div class="field">
    <${Label} field=${field} id=${id} />
    ${render({ id, "aria-describedby": described, "aria-invalid": error ? "true" : undefined, required: !!field.required })}
    <${Message} id=${id} error=${error} hint=${hint} />
  </div>`;
}

// A group of checkboxes (a multiple select) or of labelled controls.
function Group({ field, error, hint, children }) {
  const id = useId("rg");
  return html`<fieldset class="field group" aria-describedby=${error ? `${id}-error` : hint ? `${id}-hint` : undefined}>
    <${Label} field=${field} id=${`${id}-legend`} as="legend" />
    ${children}
    <${Message} id=${id} error=${error} hint=${hint} />
  </fieldset>`;
}

const inputTypes = { text: "text", email: "email", url: "url", number: "number" };

export function FieldInput({ field, value, onChange, error, record, collection, ctx, isNew }) {
  const hint = hintOf(field);
  switch (field.type) {
    case "text":
    case "email":
    case "url":
    case "number":
      return html`<${Control} field=${field} error=${error} hint=${hint}>${(p) => html`<input ...${p}
        type=${inputTypes[field.type]} value=${value} step=${field.type === "number" ? (field.onlyInt ? "1" : "any") : undefined}
        min=${field.type === "number" ? field.min ?? undefined : undefined}
        max=${field.type === "number" ? field.max ?? undefined : undefined}
        onInput=${(e) => onChange(e.currentTarget.value)} />`}</${Control}>`;
    case "editor":
      return html`<${Control} field=${field} error=${error} hint=${hint}>${(p) => html`<textarea ...${p}
        class="editor-text" value=${value} onInput=${(e) => onChange(e.currentTarget.value)}></textarea>`}</${Control}>`;
    case "date":
      return html`<${Control} field=${field} error=${error} hint=${hint}>${(p) => html`<div class="date-row">
        <input ...${p} type="datetime-local" step="1" value=${value} onInput=${(e) => onChange(e.currentTarget.value)} />
        ${value ? html`<button type="button" aria-label=${`Clear ${field.name}`} onClick=${() => onChange("")}>Clear</button>` : null}
      </div>`}</${Control}>`;
    case "bool":
      return html`<${Control} field=${field} error=${error} hint=${hint}>${(p) => html`<input ...${p}
        type="checkbox" class="bool" checked=${!!value} required=${false}
        onChange=${(e) => onChange(e.currentTarget.checked)} />`}</${Control}>`;
    case "select":
      if (isMultiple(field)) {
        return html`<${Group} field=${field} error=${error} hint=${hint}>
          <div class="choices">${field.values.map((v) => html`<label class="choice" key=${v}>
            <input type="checkbox" checked=${value.includes(v)}
              onChange=${(e) => onChange(e.currentTarget.checked ? [...value, v] : value.filter((x) => x !== v))} /> ${v}
          </label>`)}</div>
        </${Group}>`;
      }
      return html`<${Control} field=${field} error=${error} hint=${hint}>${(p) => html`<select ...${p}
        value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
        <option value="" selected=${value === ""}>(none)</option>
        ${field.values.map((v) => html`<option value=${v} selected=${v === value}>${v}</option>`)}
      </select>`}</${Control}>`;
    case "json": {
      const invalid = jsonError(value);
      return html`<${Control} field=${field} error=${error || invalid} hint="Any JSON value; empty means null.">${(p) => html`<textarea ...${p}
        class="json-text" spellcheck=${false} value=${value} onInput=${(e) => onChange(e.currentTarget.value)}></textarea>`}</${Control}>`;
    }
    case "relation":
      return html`<${Group} field=${field} error=${error} hint=${hint}>
        <${RelationValue} field=${field} ids=${value} onChange=${onChange} ...${ctx} />
      </${Group}>`;
    case "file":
      return html`<${Group} field=${field} error=${error} hint=${hint}>
        <${FileInput} field=${field} value=${value} onChange=${onChange} record=${record}
          collection=${collection} isNew=${isNew} token=${ctx.token} />
      </${Group}>`;
    case "autodate":
      return html`<${Control} field=${field} hint=${field.onUpdate ? "Set on every save." : "Set on create."}>${(p) => html`<input ...${p}
        readonly required=${false} value=${record && record[field.name] ? formatDate(record[field.name]) : "Not set yet"} />`}</${Control}>`;
    default:
      return html`<${Field} label=${field.name} value=${String(value ?? "")} onInput=${onChange} error=${error} />`;
  }
}

// The chosen related records (readable values) with a remove button each, and a button that
// opens the picker.
function RelationValue({ field, ids, onChange, labels, onPick }) {
  return html`<div class="relation-value">
    ${ids.length ? html`<ul class="chips">
      ${ids.map((id) => html`<li key=${id}>
        <span title=${id}>${labels[id] || id}</span>
        <button type="button" class="icon" aria-label=${`Remove ${labels[id] || id}`}
          onClick=${() => onChange(ids.filter((x) => x !== id))}>×</button>
      </li>`)}
    </ul>` : html`<p class="muted none">None chosen.</p>`}
    <button type="button" onClick=${() => onPick(field)}>${ids.length && !isMultiple(field) ? "Change" : "Choose"} ${field.name}…</button>
  </div>`;
}

// The password of an auth record and its confirmation; only sent when a new one is typed.
export function PasswordInputs({ field, values, onChange, errors, isNew }) {
  return html`<div class="password-pair">
    <${Field} label="password" type="password" autocomplete="new-password" value=${values[field.name]}
      onInput=${(v) => onChange(field.name, v)} error=${errors(field.name)}
      hint=${isNew ? "" : "Leave empty to keep the current password."} />
    <${Field} label="passwordConfirm" type="password" autocomplete="new-password" value=${values.passwordConfirm}
      onInput=${(v) => onChange("passwordConfirm", v)} error=${errors("passwordConfirm")} />
  </div>`;
}
