// The backups of the data directory: list, create (with an optional name), upload, download
// (with a file token), delete and restore. A restore replaces the server process, so the screen
// says so and waits for the server to answer again.
import { html, useState } from "../html.js";
import { api, apiURL } from "../api.js";
import { fileToken } from "./records/files.js";
import { ConfirmDialog, Field, FormError, Spinner, formatDate, notify, useLoad } from "../ui.js";

const NAME_PATTERN = /^[a-z0-9_-]+\.zip$/;

function size(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

// Polls the health route until the restarted server answers.
async function waitForServer() {
  for (let i = 0; i < 60; i++) {
    await new Promise((done) => setTimeout(done, 1000));
    try {
      await api.get("/health");
      return true;
    } catch {
      // not up yet
    }
  }
  return false;
}

export default function Backups() {
  const { data: items, error, loading, reload } = useLoad(() => api.get("/backups"), []);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [restoring, setRestoring] = useState(null);

  async function create(e) {
    e.preventDefault();
    if (name && !NAME_PATTERN.test(name)) {
      setFormError(new Error("Use lower-case letters, digits, _ and - and end the name with .zip."));
      return;
    }
    setBusy(true);
    setFormError(null);
    try {
      await api.post("/backups", name ? { name } : {});
      notify("The backup was created.");
      setName("");
      reload();
    } catch (err) {
      setFormError(err);
    } finally {
      setBusy(false);
    }
  }

  async function upload(e) {
    const file = e.target.files && e.target.files[0];
    e.target.value = "";
    if (!file) return;
    const form = new FormData();
    form.append("file", file);
    setBusy(true);
    setFormError(null);
    try {
      await api.post("/backups/upload", form);
      notify(`${file.name} was uploaded.`);
      reload();
    } catch (err) {
      setFormError(err);
    } finally {
      setBusy(false);
    }
  }

  async function download(key) {
    try {
      const token = await fileToken();
      window.location.assign(apiURL(`/backups/${encodeURIComponent(key)}`, { token }));
    } catch (err) {
      notify(`${key}: ${err.message}`, "error");
    }
  }

  async function restore(key) {
    await api.post(`/backups/${encodeURIComponent(key)}/restore`);
    notify("The restore started; the server restarts with the restored data.");
    // The process replaces itself a moment after answering; the dialog closes meanwhile.
    setTimeout(async () => {
      if (await waitForServer()) {
        notify("The server is back.");
        reload();
      } else {
        notify("The server did not answer after the restore.", "error");
      }
    }, 1500);
  }

  return html`<section aria-labelledby="backups-title">
    <h1 id="backups-title">Backups</h1>
    <p class="muted">A backup is one archive of the whole data directory: both databases and the stored files.</p>
    <form class="toolbar" aria-label="New backup" onSubmit=${create}>
      <${Field} label="Name (optional)" value=${name} onInput=${setName} placeholder="before-upgrade.zip"
        hint="Empty: a name with the date and time." />
      <button type="submit" disabled=${busy} aria-busy=${busy ? "true" : "false"}>Create backup</button>
      <label class="button">Upload backup
        <input type="file" accept=".zip,application/zip" class="visually-hidden" onChange=${upload} disabled=${busy} />
      </label>
    </form>
    <${FormError} error=${formError || error} />
    ${loading ? html`<${Spinner} />` : html`<div class="table-wrap">
      <table>
        <thead><tr>
          <th scope="col">Name</th>
          <th scope="col">Size</th>
          <th scope="col">Modified</th>
          <th scope="col">Actions</th>
        </tr></thead>
        <tbody>
          ${(items || []).map((item) => html`<tr key=${item.key}>
            <td><code>${item.key}</code></td>
            <td>${size(item.size)}</td>
            <td>${formatDate(item.modified)}</td>
            <td class="row-buttons">
              <button type="button" aria-label=${`Download ${item.key}`} onClick=${() => download(item.key)}>Download</button>
              <button type="button" aria-label=${`Restore ${item.key}`} onClick=${() => setRestoring(item.key)}>Restore</button>
              <button type="button" class="danger" aria-label=${`Delete ${item.key}`} onClick=${() => setDeleting(item.key)}>Delete</button>
            </td>
          </tr>`)}
          ${items && items.length ? null : html`<tr><td class="empty" colspan="4">No backups yet.</td></tr>`}
        </tbody>
      </table>
    </div>`}
    <${ConfirmDialog} open=${deleting !== null} title="Delete backup"
      message=${`The backup ${deleting} will be deleted for good.`} confirmText=${deleting || ""}
      onConfirm=${async () => { await api.delete(`/backups/${encodeURIComponent(deleting)}`); notify("Deleted."); reload(); }}
      onClose=${() => setDeleting(null)} />
    <${ConfirmDialog} open=${restoring !== null} title="Restore backup" actionLabel="Restore"
      message=${`All current data is replaced by the content of ${restoring}, and the server restarts.`}
      confirmText=${restoring || ""}
      onConfirm=${() => restore(restoring)}
      onClose=${() => setRestoring(null)} />
  </section>`;
}
