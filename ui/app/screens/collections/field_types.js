// The field types, their settings with the values a new field starts from, and the inputs of
// each type's settings.
import { html } from "../../html.js";
import { Checkbox, Field, Select, useId } from "../../ui.js";
import { collections } from "../../api.js";
import { ListField, NumberField } from "./inputs.js";

// Settings of each type besides the common ones (name, hidden, presentable, system), with the
// values of a new field.
const settings = {
  text: { required: false, min: 0, max: 0, pattern: "", autogeneratePattern: "", primaryKey: false },
  number: { required: false, min: null, max: null, onlyInt: false },
  bool: { required: false },
  email: { required: false, exceptDomains: null, onlyDomains: null },
  url: { required: false, exceptDomains: null, onlyDomains: null },
  editor: { required: false, maxSize: 0, convertURLs: false },
  date: { required: false, min: "", max: "" },
  autodate: { onCreate: true, onUpdate: false },
  select: { required: false, values: [], maxSelect: 1 },
  file: { required: false, maxSelect: 1, maxSize: 0, mimeTypes: [], thumbs: [], protected: false },
  relation: { required: false, collectionId: "", maxSelect: 1, minSelect: 0, cascadeDelete: false },
  json: { required: false, maxSize: 0 },
  password: { required: false, min: 8, max: 0, cost: 0, pattern: "" },
};

// The types that can be added; a password field only belongs in an auth collection.
export function fieldTypes(collectionType) {
  return Object.keys(settings).filter((t) => t !== "password" || collectionType === "auth");
}

export function newField(type) {
  return { name: "", type, hidden: false, presentable: false, system: false, ...settings[type] };
}

// The keys of a field that the editor shows an input (and so an error) for.
export function shownKeys(type) {
  return ["name", "hidden", "presentable", ...Object.keys(settings[type] || {})];
}

// The inputs of the settings of one type. err(key) gives the server's message for a setting;
// set(key, value) changes it; saved: the field exists in the stored collection (some settings
// cannot change then).
export function TypeOptions({ field, set, err, saved }) {
  const f = field;
  const num = (key, label, extra = {}) => html`<${NumberField} label=${label} value=${f[key]}
    onChange=${(v) => set(key, v)} error=${err(key)} integer ...${extra} />`;
  const text = (key, label, extra = {}) => html`<${Field} label=${label} value=${f[key]}
    onInput=${(v) => set(key, v)} error=${err(key)} ...${extra} />`;
  const list = (key, label, extra = {}) => html`<${ListField} label=${label} value=${f[key]}
    onChange=${(v) => set(key, v)} error=${err(key)} ...${extra} />`;
  const check = (key, label, extra = {}) => html`<${CheckOption} label=${label} checked=${f[key]}
    onChange=${(v) => set(key, v)} error=${err(key)} ...${extra} />`;

  switch (f.type) {
    case "text":
      return html`
        ${num("min", "Min length")}
        ${num("max", "Max length", { hint: "0: up to 5000 characters." })}
        ${text("pattern", "Pattern", { hint: "A regular expression the value must match." })}
        ${text("autogeneratePattern", "Autogenerate pattern", { hint: "A regular expression a new value is generated from when none is given." })}
        ${check("primaryKey", "Primary key", { disabled: true })}`;
    case "number":
      return html`
        ${num("min", "Min", { nullable: true, integer: false, hint: "Empty: no limit." })}
        ${num("max", "Max", { nullable: true, integer: false, hint: "Empty: no limit." })}
        ${check("onlyInt", "Integers only")}`;
    case "email":
    case "url":
      return html`
        ${list("exceptDomains", "Except domains")}
        ${list("onlyDomains", "Only domains")}`;
    case "editor":
      return html`
        ${num("maxSize", "Max size (bytes)", { hint: "0: 5 MiB." })}
        ${check("convertURLs", "Convert URLs")}`;
    case "date":
      return html`
        ${text("min", "Min date", { placeholder: "2024-01-01 00:00:00.000Z" })}
        ${text("max", "Max date", { placeholder: "2030-12-31 23:59:59.999Z" })}`;
    case "autodate":
      return html`
        ${check("onCreate", "Set on create")}
        ${check("onUpdate", "Set on update")}`;
    case "select":
      return html`
        ${list("values", "Values")}
        ${num("maxSelect", "Max select", { hint: "0 or 1: a single value." })}`;
    case "file":
      return html`
        ${num("maxSelect", "Max files", { hint: "0 or 1: a single file." })}
        ${num("maxSize", "Max size (bytes)", { hint: "0: 5 MiB." })}
        ${list("mimeTypes", "MIME types", { hint: "Empty: any type. Separate with commas." })}
        ${list("thumbs", "Thumb sizes", { hint: "For example 100x100, 200x0t. Separate with commas." })}
        ${check("protected", "Protected")}`;
    case "relation":
      return html`
        <${RelatedCollection} value=${f.collectionId} onChange=${(v) => set("collectionId", v)}
          locked=${saved} error=${err("collectionId")} />
        ${num("minSelect", "Min select")}
        ${num("maxSelect", "Max select", { hint: "0 or 1: a single record." })}
        ${check("cascadeDelete", "Cascade delete")}`;
    case "json":
      return num("maxSize", "Max size (bytes)", { hint: "0: 5 MiB." });
    case "password":
      return html`
        ${num("min", "Min length")}
        ${num("max", "Max length", { hint: "0: up to 71 characters." })}
        ${num("cost", "Bcrypt cost", { hint: "0: 10." })}
        ${text("pattern", "Pattern", { hint: "A regular expression the password must match." })}`;
    default:
      return null;
  }
}

// The collection a relation points to, chosen by name (the setting holds its id). It cannot
// change once the field is saved.
function RelatedCollection({ value, onChange, locked, error }) {
  const id = useId("rel");
  const options = [["", "Choose a collection"],
    ...(collections.value || []).map((c) => [c.id, c.name])];
  return html`<div>
    <${Select} label="Related collection" value=${value} options=${options} onChange=${onChange}
      disabled=${locked} aria-invalid=${error ? "true" : undefined}
      aria-describedby=${error ? `${id}-error` : locked ? `${id}-hint` : undefined} />
    ${locked && !error ? html`<p class="hint" id=${`${id}-hint`}>Cannot be changed once saved.</p>` : null}
    ${error ? html`<p class="error" id=${`${id}-error`}>${error}</p>` : null}
  </div>`;
}

// A checkbox setting with the server's message for it.
export function CheckOption({ label, checked, onChange, error = "", ...rest }) {
  const id = useId("chk");
  return html`<div class="opt-check">
    <${Checkbox} label=${label} checked=${checked} onChange=${onChange}
      aria-describedby=${error ? id : undefined} aria-invalid=${error ? "true" : undefined} ...${rest} />
    ${error ? html`<p class="error" id=${id}>${error}</p>` : null}
  </div>`;
}
