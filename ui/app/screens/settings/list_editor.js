// An editable list of small records (the rate-limit rules): one fieldset per item, named
// "Rule 2" and so on, with a remove button; an add button below. Focus follows the change: to
// the new item's first control after adding, to the add button after removing.
import { html, useEffect, useRef, useState } from "../../html.js";
import { errorAt } from "./values.js";

export function ListEditor({ field, path, items, errors, onChange, renderField }) {
  const box = useRef(null);
  const addButton = useRef(null);
  const [focusItem, setFocusItem] = useState(null);
  useEffect(() => {
    if (focusItem === null) return;
    if (focusItem < 0) addButton.current?.focus();
    else box.current?.querySelectorAll(".list-item")[focusItem]?.querySelector("input, select")?.focus();
    setFocusItem(null);
  }, [focusItem]);

  const listError = errorAt(errors, path);
  const add = () => { onChange([...items, field.newItem()]); setFocusItem(items.length); };
  const remove = (i) => { onChange(items.filter((_, j) => j !== i)); setFocusItem(-1); };

  return html`<fieldset class="list-editor" ref=${box}>
    <legend>${field.label}</legend>
    ${field.hint ? html`<p class="hint">${field.hint}</p>` : null}
    ${listError ? html`<p class="error">${listError}</p>` : null}
    ${items.map((_, i) => html`<fieldset class="list-item" key=${i}>
      <legend>${field.itemLabel} ${i + 1}</legend>
      ${field.fields.map((sub) => renderField(sub, [...path, i, sub.name]))}
      <button type="button" class="remove" aria-label=${`Remove ${field.itemLabel.toLowerCase()} ${i + 1}`}
        onClick=${() => remove(i)}>Remove</button>
    </fieldset>`)}
    ${items.length ? null : html`<p class="muted">None.</p>`}
    <button type="button" ref=${addButton} onClick=${add}>${field.addLabel}</button>
  </fieldset>`;
}
