// Deleting a collection, or all of its records, after its name has been typed.
import { html, useState } from "../../html.js";
import { api, loadCollections } from "../../api.js";
import { navigate } from "../../router.js";
import { ConfirmDialog, notify } from "../../ui.js";

export function DangerZone({ collection }) {
  const [asking, setAsking] = useState(null);  // "delete" | "truncate" | null
  const path = `/collections/${encodeURIComponent(collection.id)}`;

  async function remove() {
    await api.delete(path);
    await loadCollections().catch(() => {});
    notify(`Collection ${collection.name} deleted.`);
    navigate("/collections");
  }
  async function truncate() {
    await api.delete(`${path}/truncate`);
    notify(`All records of ${collection.name} deleted.`);
  }

  const canTruncate = collection.type !== "view";
  return html`<section class="card danger-zone" aria-labelledby="danger-title">
    <h2 id="danger-title">Delete</h2>
    <p class="muted">These cannot be undone.</p>
    <div class="toolbar">
      ${canTruncate ? html`<button type="button" onClick=${() => setAsking("truncate")}>Truncate</button>` : null}
      <button type="button" class="danger" onClick=${() => setAsking("delete")}>Delete collection</button>
    </div>
    <${ConfirmDialog} open=${asking === "delete"} title="Delete collection"
      message=${`The collection ${collection.name} and all of its records will be deleted.`}
      confirmText=${collection.name} actionLabel="Delete collection"
      onConfirm=${remove} onClose=${() => setAsking(null)} />
    <${ConfirmDialog} open=${asking === "truncate"} title="Truncate collection"
      message=${`Every record of ${collection.name} will be deleted; the collection stays.`}
      confirmText=${collection.name} actionLabel="Delete all records"
      onConfirm=${truncate} onClose=${() => setAsking(null)} />
  </section>`;
}
