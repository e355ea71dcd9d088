// The indexes of a collection, each a full CREATE [UNIQUE] INDEX statement.
import { html, useEffect, useRef } from "../../html.js";
import { Field } from "../../ui.js";
import { errorAt, isError } from "./errors.js";

export function IndexesEditor({ indexes, collectionName, onChange, errors }) {
  const list = indexes || [];
  const focusIndex = useRef(-1);
  const box = useRef(null);
  useEffect(() => {
    if (focusIndex.current < 0 || !box.current) return;
    const inputs = box.current.querySelectorAll("input");
    const target = inputs[Math.min(focusIndex.current, inputs.length - 1)];
    focusIndex.current = -1;
    (target || document.getElementById("add-index"))?.focus();
  });
  const table = collectionName || "table";
  function add() {
    focusIndex.current = list.length;
    onChange([...list, `CREATE INDEX \`idx_${table}_${list.length + 1}\` ON \`${table}\` (\`\`)`]);
  }
  function remove(i) {
    focusIndex.current = i;
    onChange(list.filter((_, j) => j !== i));
  }
  return html`<section class="card" aria-labelledby="indexes-title" ref=${box}>
    <h2 id="indexes-title">Indexes</h2>
    ${isError(errors) ? html`<p class="error">${errors.message}</p>` : null}
    ${list.length ? null : html`<p class="muted">No indexes.</p>`}
    <ol class="indexes">
      ${list.map((statement, i) => html`<li key=${i} class="index-row">
        <${Field} label=${`Index ${i + 1}`} value=${statement} error=${errorAt(errors, String(i))}
          onInput=${(v) => onChange(list.map((s, j) => (j === i ? v : s)))}
          spellcheck=${false} autocomplete="off" />
        <button type="button" aria-label=${`Remove index ${i + 1}`} onClick=${() => remove(i)}>Remove</button>
      </li>`)}
    </ol>
    <p class="hint">For example: <code>CREATE UNIQUE INDEX \`idx_slug\` ON \`${table}\` (\`slug\`)</code></p>
    <button type="button" id="add-index" onClick=${add}>Add index</button>
  </section>`;
}
