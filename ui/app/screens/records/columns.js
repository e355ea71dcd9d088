// Which fields the table shows: all but secrets by default; the choice of each collection is
// kept in localStorage as the list of hidden names, so a field added later shows up.
import { html, useMemo, useState } from "../../html.js";
import { Checkbox, Dialog } from "../../ui.js";
import { isSecret } from "./values.js";

const key = (collection) => `kd_records_columns_${collection.id}`;

// The fields that can be columns (the id always is one, so it is not offered).
export function columnFields(collection) {
  return collection.fields.filter((f) => !isSecret(f) && f.name !== "id");
}

export function loadHidden(collection) {
  try {
    const saved = JSON.parse(localStorage.getItem(key(collection)) || "null");
    if (Array.isArray(saved)) return saved;
  } catch {
    // a broken entry means the defaults
  }
  return [];
}

export function saveHidden(collection, hidden) {
  localStorage.setItem(key(collection), JSON.stringify(hidden));
}

export function ColumnsDialog({ open, collection, hidden, onChange, onClose }) {
  return html`<${Dialog} title="Columns" open=${open} onClose=${onClose}>
    <fieldset class="columns-choice">
      <legend>Fields shown in the table</legend>
      ${columnFields(collection).map((f) => html`<${Checkbox} key=${f.name} label=${f.name}
        checked=${!hidden.includes(f.name)}
        onChange=${(on) => onChange(on ? hidden.filter((n) => n !== f.name) : [...hidden, f.name])} />`)}
    </fieldset>
    <div class="actions">
      <button type="button" onClick=${() => onChange([])}>Show all</button>
      <button type="button" class="primary" onClick=${onClose}>Done</button>
    </div>
  </${Dialog}>`;
}

export function useColumns(collection) {
  const [version, setVersion] = useState(0);
  const hidden = useMemo(() => (collection ? loadHidden(collection) : []), [collection?.id, version]);
  const set = (next) => {
    saveHidden(collection, next);
    setVersion((v) => v + 1);
  };
  return [hidden, set];
}
