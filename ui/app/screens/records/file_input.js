// The files of one file field in the editor: the stored ones, each with a remove toggle (undone
// by pressing it again), the new ones to upload, and the file chooser.
// value: {existing: [stored names], removed: [names], added: [File]}.
import { html } from "../../html.js";
import { useId } from "../../ui.js";
import { FileChip } from "./files.js";
import { isMultiple } from "./values.js";

export function FileInput({ field, value, onChange, record, collection, token }) {
  const id = useId("file");
  const multiple = isMultiple(field);
  const max = multiple ? Number(field.maxSelect) : 1;
  const kept = value.existing.filter((n) => !value.removed.includes(n));
  // A single file field replaces its stored file with a new one.
  const replacing = !multiple && value.added.length > 0;

  function toggleRemoved(name) {
    const removed = value.removed.includes(name)
      ? value.removed.filter((n) => n !== name) : [...value.removed, name];
    onChange({ ...value, removed });
  }
  function choose(e) {
    const chosen = [...e.currentTarget.files];
    e.currentTarget.value = "";
    if (!chosen.length) return;
    onChange({ ...value, added: multiple ? [...value.added, ...chosen] : chosen.slice(-1) });
  }

  return html`<div class="file-input">
    ${value.existing.length ? html`<ul class="file-list">
      ${value.existing.map((name) => {
        const gone = value.removed.includes(name) || replacing;
        return html`<li key=${name} class=${gone ? "removed" : ""}>
          ${record ? html`<${FileChip} collection=${collection} record=${record} name=${name} token=${token} />` : name}
          ${gone ? html`<span class="tag">${replacing ? "will be replaced" : "will be removed"}</span>` : null}
          ${replacing ? null : html`<button type="button" aria-pressed=${value.removed.includes(name) ? "true" : "false"}
            aria-label=${`Remove ${name}`} onClick=${() => toggleRemoved(name)}>Remove</button>`}
        </li>`;
      })}
    </ul>` : null}
    ${value.added.length ? html`<ul class="file-list new">
      ${value.added.map((file, i) => html`<li key=${`${file.name}-${i}`}>
        <span>${file.name}</span> <span class="tag">new</span>
        <button type="button" aria-label=${`Undo upload of ${file.name}`}
          onClick=${() => onChange({ ...value, added: value.added.filter((f) => f !== file) })}>Undo</button>
      </li>`)}
    </ul>` : null}
    <label class="file-pick" for=${id}>${multiple ? `Add files to ${field.name}` : `Upload ${field.name}`}</label>
    <input id=${id} type="file" multiple=${multiple} onChange=${choose}
      accept=${field.mimeTypes && field.mimeTypes.length ? field.mimeTypes.join(",") : undefined}
      disabled=${multiple && kept.length + value.added.length >= max} />
  </div>`;
}
