// Import of collections from a JSON array (pasted or read from a file), with a preview of what
// it changes before it is sent.
import { html, useEffect, useMemo, useState } from "../html.js";
import { api, collections, loadCollections } from "../api.js";
import { href, navigate } from "../router.js";
import { Checkbox, ConfirmDialog, Field, FormError, notify, useId, useStyle } from "../ui.js";
import { importPreview, parseImport } from "./collections/import_preview.js";

const style = new URL("./collections/collections.css", import.meta.url).href;

function Names({ title, items }) {
  if (!items.length) return null;
  return html`<h3>${title} (${items.length})</h3>
    <ul>${items.map((item) => html`<li>${item}</li>`)}</ul>`;
}

export default function CollectionsImport() {
  useStyle(style);
  const fileId = useId("file");
  const [text, setText] = useState("");
  const [deleteMissing, setDeleteMissing] = useState(false);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  useEffect(() => { loadCollections().catch(setError); }, []);

  // The parsed items, or the reason they cannot be read.
  const parsed = useMemo(() => {
    if (!text.trim()) return { items: null, problem: "" };
    try {
      return { items: parseImport(text), problem: "" };
    } catch (err) {
      return { items: null, problem: err.message };
    }
  }, [text]);
  const preview = parsed.items && collections.value
    ? importPreview(parsed.items, collections.value, deleteMissing) : null;

  async function readFile(e) {
    const file = e.currentTarget.files[0];
    if (file) setText(await file.text());
  }

  async function run() {
    setBusy(true);
    setError(null);
    try {
      await api.put("/collections/import", { collections: parsed.items, deleteMissing });
      await loadCollections().catch(() => {});
      notify("Collections imported.");
      navigate("/collections");
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }

  function submit(e) {
    e.preventDefault();
    if (!parsed.items) return;
    if (preview && preview.deleted.length) setConfirming(true);
    else run();
  }

  const detail = error?.data?.collections?.message;
  return html`<div class="coll-screen">
    <div class="coll-head">
      <h1>Import collections</h1>
      <a href=${href("/collections")}>All collections</a>
    </div>
    <form class="card" onSubmit=${submit}>
      <p class="muted">Paste the JSON array of collections, as the export gives it, or load it from a file.
        Collections are matched by id, then by name; the ones not yet there are created.</p>
      <div class="field">
        <label for=${fileId}>Load from a file</label>
        <input type="file" id=${fileId} accept="application/json,.json" onChange=${readFile} />
      </div>
      <div class="import-text">
        <${Field} label="Collections (JSON array)" type="textarea" value=${text} onInput=${setText}
          error=${parsed.problem} spellcheck=${false} />
      </div>
      <${Checkbox} label="Delete collections that are not in the import" checked=${deleteMissing}
        onChange=${setDeleteMissing} />
      <p class="hint">With this set, fields that the imported collections do not list are deleted as well.
        System collections and system fields are never deleted.</p>

      <section class="preview" aria-labelledby="preview-title" aria-live="polite">
        <h2 id="preview-title">Changes</h2>
        ${preview
          ? html`
            <${Names} title="New collections" items=${preview.added} />
            <${Names} title="Changed collections"
              items=${preview.changed.map((c) => `${c.name} (${c.keys.join(", ")})`)} />
            <${Names} title="Deleted collections" items=${preview.deleted} />
            <p class="muted">${preview.unchanged === 1 ? "1 collection unchanged." : `${preview.unchanged} collections unchanged.`}</p>`
          : html`<p class="muted">Nothing to import yet.</p>`}
      </section>

      <${FormError} error=${error} />
      ${detail ? html`<pre class="import-error">${detail}</pre>` : null}
      <div class="actions">
        <a href=${href("/collections")}>Cancel</a>
        <button type="submit" class="primary" disabled=${!parsed.items || busy}>Import</button>
      </div>
    </form>
    <${ConfirmDialog} open=${confirming} title="Delete collections"
      message=${`The import deletes ${preview?.deleted.join(", ")} with all of their records.`}
      actionLabel="Import and delete" onConfirm=${run} onClose=${() => setConfirming(false)} />
  </div>`;
}
