// The fields of a base or auth collection: add, remove, rename, reorder (buttons, so that it
// works from the keyboard) and the settings of each field.
import { html, useEffect, useRef, useState } from "../../html.js";
import { Field, Select } from "../../ui.js";
import { errorAt } from "./errors.js";
import { CheckOption, TypeOptions, fieldTypes, newField, shownKeys } from "./field_types.js";

// Fields carry a client-side key (for rendering and for errors) until they are sent.
let keySeq = 0;
export function withKey(field) {
  return { ...field, _key: `cf${++keySeq}` };
}
export function withoutKey({ _key, ...field }) {
  return field;
}

// fields: the list; onChange(list); errors: key -> the server's errors of that field;
// stored: id -> the field as saved (for renames and settings fixed once saved).
export function FieldsEditor({ fields, onChange, errors, rootError, collectionType, stored }) {
  const types = fieldTypes(collectionType);
  const [newType, setNewType] = useState("text");
  // What gets the focus after the list changed: {id, selector} of an element.
  const focusNext = useRef(null);
  useEffect(() => {
    const want = focusNext.current;
    if (!want) return;
    focusNext.current = null;
    const box = document.getElementById(want.id);
    const target = box && want.selector ? box.querySelector(want.selector) : box;
    target && target.focus();
  });

  const replace = (i, field) => onChange(fields.map((f, j) => (j === i ? field : f)));
  function move(i, by) {
    const j = i + by;
    if (j < 0 || j >= fields.length) return;
    const next = [...fields];
    [next[i], next[j]] = [next[j], next[i]];
    // Keep the focus on the pressed button; at an end of the list take the other one.
    const key = fields[i]._key;
    const atEnd = j === 0 || j === fields.length - 1;
    focusNext.current = { id: `${key}-${(by < 0) !== atEnd ? "up" : "down"}` };
    onChange(next);
  }
  function remove(i) {
    const after = fields[i + 1] || fields[i - 1];
    focusNext.current = after ? { id: after._key } : { id: "add-field" };
    onChange(fields.filter((_, j) => j !== i));
  }
  function add() {
    const field = withKey(newField(newType));
    focusNext.current = { id: field._key, selector: "input" };
    onChange([...fields, field]);
  }

  return html`<section class="card" aria-labelledby="fields-title">
    <h2 id="fields-title">Fields</h2>
    ${rootError ? html`<p class="error">${rootError}</p>` : null}
    <ol class="cfields">
      ${fields.map((f, i) => html`<${FieldRow} key=${f._key} field=${f} index=${i} count=${fields.length}
        errors=${errors.get(f._key)} stored=${f.id ? stored.get(f.id) : undefined}
        onChange=${(next) => replace(i, next)} onMove=${(by) => move(i, by)}
        onRemove=${() => remove(i)} />`)}
    </ol>
    <div class="toolbar add-field">
      <${Select} label="Type of the new field" value=${newType} options=${types} onChange=${setNewType} />
      <button type="button" id="add-field" onClick=${add}>Add field</button>
    </div>
  </section>`;
}

function FieldRow({ field: f, index, count, errors, stored, onChange, onMove, onRemove }) {
  const set = (key, value) => onChange({ ...f, [key]: value });
  const err = (key) => errorAt(errors, key);
  const keys = shownKeys(f.type);
  const renamed = stored && stored.name !== f.name ? `Renamed from ${stored.name}.` : "";
  return html`<li>
    <fieldset class="cfield" id=${f._key} tabindex="-1">
      <legend>Field ${index + 1}: ${f.name || "unnamed"} <span class="badge">${f.type}</span>
        ${f.system ? html` <span class="badge">system</span>` : null}</legend>
      <div class="cfield-head">
        <${Field} label="Name" value=${f.name} onInput=${(v) => set("name", v)} readOnly=${f.system}
          error=${err("name")} hint=${f.system ? "System fields cannot be renamed." : renamed}
          autocomplete="off" spellcheck=${false} />
        <div class="cfield-moves">
          <button type="button" id=${`${f._key}-up`} disabled=${index === 0} onClick=${() => onMove(-1)}>Move up</button>
          <button type="button" id=${`${f._key}-down`} disabled=${index === count - 1} onClick=${() => onMove(1)}>Move down</button>
          <button type="button" class="danger-text" disabled=${f.system} onClick=${onRemove}>Remove</button>
        </div>
      </div>
      <div class="cfield-flags">
        ${keys.includes("required") ? html`<${CheckOption} label="Required" checked=${f.required}
          onChange=${(v) => set("required", v)} error=${err("required")} />` : null}
        <${CheckOption} label="Hidden" checked=${f.hidden} onChange=${(v) => set("hidden", v)} error=${err("hidden")} />
        <${CheckOption} label="Presentable" checked=${f.presentable} onChange=${(v) => set("presentable", v)}
          error=${err("presentable")} />
        <${CheckOption} label="System" checked=${f.system} disabled />
      </div>
      <div class="cfield-opts">
        <${TypeOptions} field=${f} set=${set} err=${err} saved=${!!stored} />
      </div>
    </fieldset>
  </li>`;
}
