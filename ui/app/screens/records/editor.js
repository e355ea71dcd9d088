// The form of one record, new or stored: an input per field, the server's field errors under
// them, Ctrl+Enter to save, and for a stored record its JSON, "Duplicate" and "Delete".
// It is the body of the screen's editor dialog and remounts (key) for every record opened.
import { html, useEffect, useRef, useState } from "../../html.js";
import { api, ApiError } from "../../api.js";
import { ConfirmDialog, Field, FormError } from "../../ui.js";
import { FieldInput, PasswordInputs } from "./inputs.js";
import { fileToken, needsFileToken } from "./files.js";
import { ImpersonateDialog } from "./impersonate.js";
import { RelationPicker } from "./relation_picker.js";
import { buildBody, expandLabels, formValues, isSecret, jsonError, recordLabel } from "./values.js";

// The relation fields, for "expand" (so that saved records come back with readable relations).
export function expandOf(collection) {
  return collection.fields.filter((f) => f.type === "relation").map((f) => f.name).join(",");
}

export function recordsPath(collection, id) {
  const base = `/collections/${encodeURIComponent(collection.name)}/records`;
  return id ? `${base}/${encodeURIComponent(id)}` : base;
}

export function RecordEditor({ collection, collections, record, preset, onClose, onSaved,
                               onDeleted, onDuplicate, onBeforeWrite }) {
  const isNew = !record;
  const readOnly = collection.type === "view";
  const [values, setValues] = useState(() => preset?.values || formValues(collection, record));
  const [labels, setLabels] = useState(() => preset?.labels || expandLabels(collection, record, collections));
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [view, setView] = useState(readOnly ? "json" : "form");
  const [picking, setPicking] = useState(null);
  // The last field picked for: its picker dialog stays mounted after it closes.
  const [pickField, setPickField] = useState(null);
  const [deleting, setDeleting] = useState(false);
  const [impersonating, setImpersonating] = useState(false);
  const [token, setToken] = useState("");

  const formRef = useRef(null);
  // A duplicate replaces the form that had the focus: the focus goes to its first input.
  useEffect(() => {
    if (preset) formRef.current?.querySelector("input:not([readonly]), textarea, select")?.focus();
  }, []);
  useEffect(() => {
    if (record && needsFileToken(collection, [record])) fileToken().then(setToken).catch(() => {});
  }, []);

  const set = (name, value) => setValues((v) => ({ ...v, [name]: value }));
  const fieldError = (name) => (error instanceof ApiError ? error.fieldMessage(name) : "");

  async function save(e) {
    e?.preventDefault();
    if (busy || readOnly) return;
    const badJson = collection.fields.find((f) => f.type === "json" && jsonError(values[f.name]));
    if (badJson) {
      setError(new Error(`The value of ${badJson.name} is not valid JSON.`));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const body = buildBody(collection, values, { isNew });
      if (!isNew) onBeforeWrite?.(record.id);
      const options = { query: { expand: expandOf(collection) || undefined } };
      const saved = isNew
        ? await api.post(recordsPath(collection), body, options)
        : await api.patch(recordsPath(collection, record.id), body, options);
      onSaved(saved, isNew);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  }

  function keys(e) {
    // Ctrl+Enter (Cmd+Enter) saves from any input, the text areas included.
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) save(e);
  }

  function duplicate() {
    const copy = { ...values, id: "", passwordConfirm: "" };
    for (const f of collection.fields) {
      if (f.type === "file") copy[f.name] = { existing: [], removed: [], added: [] };
      if (f.type === "password") copy[f.name] = "";
    }
    onDuplicate({ values: copy, labels });
  }

  const idField = collection.fields.find((f) => f.name === "id");
  const shown = collection.fields.filter((f) => f.name !== "id" && !isSecret(f));
  const password = collection.fields.find((f) => f.type === "password");
  const related = pickField && collections.find((c) => c.id === pickField.collectionId);
  const ctx = { labels, token, onPick: (field) => { setPickField(field); setPicking(field); } };

  return html`<div class="record-editor">
    ${isNew || readOnly ? null : html`<div class="view-switch" role="group" aria-label="Show the record as">
      <button type="button" aria-pressed=${view === "form" ? "true" : "false"} onClick=${() => setView("form")}>Form</button>
      <button type="button" aria-pressed=${view === "json" ? "true" : "false"} onClick=${() => setView("json")}>JSON</button>
    </div>`}
    ${view === "json"
      ? html`<pre class="json" tabindex="0" role="region" aria-label="Record JSON">${JSON.stringify(record, null, 2)}</pre>
        ${readOnly ? html`<p class="hint">Records of a view collection cannot be changed here.</p>` : null}`
      : html`<form class="record-form" ref=${formRef} novalidate onSubmit=${save} onKeyDown=${keys}>
        ${idField ? isNew
          ? html`<${Field} label="id" value=${values.id} onInput=${(v) => set("id", v)} error=${fieldError("id")}
              autocomplete="off" hint="Optional: leave empty to get a generated id." />`
          : html`<${Field} label="id" value=${record.id} readonly hint="Set when the record was created." />`
        : null}
        ${shown.map((f) => html`<${FieldInput} key=${f.name} field=${f} value=${values[f.name]}
          onChange=${(v) => set(f.name, v)} error=${fieldError(f.name)} record=${record}
          collection=${collection} ctx=${ctx} isNew=${isNew} />`)}
        ${password ? html`<${PasswordInputs} field=${password} values=${values} onChange=${set}
          errors=${fieldError} isNew=${isNew} />` : null}
        <${FormError} error=${error} />
        <div class="actions">
          ${isNew ? null : html`<button type="button" class="danger" onClick=${() => setDeleting(true)}>Delete</button>
            <button type="button" onClick=${duplicate}>Duplicate</button>`}
          ${!isNew && collection.type === "auth" ? html`<button type="button"
            onClick=${() => setImpersonating(true)}>Impersonate</button>` : null}
          <span class="spacer"></span>
          <button type="button" onClick=${onClose}>Cancel</button>
          <button type="submit" class="primary" disabled=${busy}>${isNew ? "Create" : "Save changes"}</button>
        </div>
        <p class="hint keys">Ctrl+Enter saves.</p>
      </form>`}
    ${!isNew && collection.type === "auth" ? html`<${ImpersonateDialog} open=${impersonating}
      collection=${collection} record=${record} onClose=${() => setImpersonating(false)} />` : null}
    ${pickField ? html`<${RelationPicker} open=${!!picking} field=${pickField} related=${related}
      chosen=${values[pickField.name]} labels=${labels}
      onDone=${(ids, known) => { set(pickField.name, ids); setLabels(known); setPicking(null); }}
      onClose=${() => setPicking(null)} />` : null}
    ${isNew ? null : html`<${ConfirmDialog} open=${deleting} title="Delete record"
      message=${`Delete ${recordLabel(record, collection)} (${record.id})? This cannot be undone.`}
      onConfirm=${async () => { onBeforeWrite?.(record.id); await api.delete(recordsPath(collection, record.id)); onDeleted(record.id); }}
      onClose=${() => setDeleting(false)} />`}
  </div>`;
}
