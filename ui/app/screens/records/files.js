// Record files as the screen shows them: names, image thumbnails and the file token that
// protected files need.
import { html } from "../../html.js";
import { api, fileURL } from "../../api.js";

// The server makes thumbnails of these image types only.
const THUMB_TYPES = /\.(png|jpe?g|gif)$/i;
export function isImage(name) {
  return THUMB_TYPES.test(name);
}

// A file token lives 3 minutes; one is reused for 2 so that a page of thumbnails asks once.
const TOKEN_REUSE_MS = 2 * 60 * 1000;
let cached = null;
export async function fileToken() {
  if (cached && Date.now() - cached.at < TOKEN_REUSE_MS) return cached.token;
  const pending = api.post("/files/token").then((data) => data.token);
  cached = { at: Date.now(), token: pending };
  try {
    return await pending;
  } catch (err) {
    cached = null;
    throw err;
  }
}

// Whether any protected file field of the collection has a value in these records.
export function needsFileToken(collection, records) {
  const fields = collection.fields.filter((f) => f.type === "file" && f.protected);
  return fields.some((f) => records.some((r) => r[f.name] && r[f.name].length));
}

export function fileHref(collection, record, name, token, thumb) {
  return fileURL(collection.name, record.id, name, { thumb, token: token || undefined }).href;
}

// One stored file: a small preview for images, and its name as a download link.
export function FileChip({ collection, record, name, token, link = true }) {
  const guarded = collection.fields.some((f) => f.type === "file" && f.protected &&
    [].concat(record[f.name] || []).includes(name));
  const usable = !guarded || !!token;
  const use = guarded ? token : "";
  const thumb = isImage(name) && usable
    ? html`<img class="thumb" src=${fileHref(collection, record, name, use, "100x100")} alt="" loading="lazy" width="32" height="32" />`
    : html`<span class="file-icon" aria-hidden="true">▤</span>`;
  return html`<span class="file-chip" title=${name}>
    ${thumb}
    ${link && usable
      ? html`<a href=${fileHref(collection, record, name, use)} target="_blank" rel="noopener">${name}</a>`
      : html`<span>${name}</span>`}
  </span>`;
}
