// Picks related records: searches the related collection on the server as one types (every
// text field "~" the text), shows each record by its readable value, and gives back the ids.
// A single relation takes the record clicked; a multiple one collects checked records up to
// its maximum.
import { html, useEffect, useRef, useState } from "../../html.js";
import { api } from "../../api.js";
import { Dialog, FormError, useId } from "../../ui.js";
import { isMultiple, recordLabel, searchFields } from "./values.js";

const PAGE = 20;
const DEBOUNCE_MS = 200;

// The filter of a search text: any text field contains it. The filter language ends a quoted
// text at an unescaped quote, and a backslash escapes the quote after it, so quotes are escaped
// and backslashes dropped.
export function searchFilter(collection, text) {
  const needle = text.trim().replace(/\\/g, "").replace(/'/g, "\\'");
  if (!needle) return "";
  const names = searchFields(collection);
  return names.map((n) => `${n} ~ '${needle}'`).join(" || ");
}

export function RelationPicker({ open, field, related, onClose, ...rest }) {
  const title = `Choose ${field.name}${related ? ` from ${related.name}` : ""}`;
  // The dialog stays mounted (closing it gives the focus back to the button that opened it);
  // its body, with the search state, is there only while it is open.
  return html`<${Dialog} title=${title} open=${open} onClose=${onClose}>
    <${PickerBody} field=${field} related=${related} onClose=${onClose} ...${rest} />
  </${Dialog}>`;
}

function PickerBody({ field, related, chosen, labels, onDone, onClose }) {
  const [search, setSearch] = useState("");
  const [picked, setPicked] = useState(chosen);
  const [known, setKnown] = useState(labels);
  const [result, setResult] = useState({ items: [], totalItems: 0, page: 1, totalPages: 0 });
  const [page, setPage] = useState(1);
  const [error, setError] = useState(null);
  const [loading, setLoading] = useState(false);
  const searchId = useId("pick");
  const multiple = isMultiple(field);
  const max = multiple ? Number(field.maxSelect) : 1;
  const seq = useRef(0);

  useEffect(() => {
    if (!related) return undefined;
    const mine = ++seq.current;
    const abort = new AbortController();
    const timer = setTimeout(async () => {
      setLoading(true);
      try {
        const data = await api.get(`/collections/${encodeURIComponent(related.name)}/records`, {
          page, perPage: PAGE, filter: searchFilter(related, search), sort: "-@rowid",
        }, { signal: abort.signal });
        if (mine !== seq.current) return;
        setResult((prev) => ({ ...data, items: page > 1 ? [...prev.items, ...data.items] : data.items }));
        setError(null);
      } catch (err) {
        if (err.name !== "AbortError" && mine === seq.current) setError(err);
      } finally {
        if (mine === seq.current) setLoading(false);
      }
    }, page > 1 ? 0 : DEBOUNCE_MS);
    return () => { clearTimeout(timer); abort.abort(); };
  }, [related?.id, search, page]);

  function remember(record) {
    setKnown((k) => ({ ...k, [record.id]: recordLabel(record, related) }));
  }
  function toggle(record, on) {
    remember(record);
    setPicked((p) => (on ? [...p.filter((id) => id !== record.id), record.id] : p.filter((id) => id !== record.id)));
  }
  function pickOne(record) {
    onDone([record.id], { ...known, [record.id]: recordLabel(record, related) });
  }

  return html`<div class="picker">
      <div class="field">
        <label for=${searchId}>Search ${related ? related.name : ""}</label>
        <input id=${searchId} type="search" value=${search} autocomplete="off" autofocus
          aria-describedby=${`${searchId}-count`}
          onInput=${(e) => { setSearch(e.currentTarget.value); setPage(1); }}
          onKeyDown=${(e) => { if (e.key === "Enter") e.preventDefault(); }} />
        <p class="hint" id=${`${searchId}-count`} role="status">
          ${loading ? "Searching…" : `${result.totalItems} found${multiple ? `; ${picked.length} of at most ${max} chosen` : ""}`}
        </p>
      </div>
      <${FormError} error=${error} />
      <ul class="picker-list" aria-label="Records found">
        ${result.items.map((r) => {
          const label = recordLabel(r, related);
          const on = picked.includes(r.id);
          return html`<li key=${r.id}>${multiple
            ? html`<label class="choice">
                <input type="checkbox" checked=${on} disabled=${!on && picked.length >= max}
                  onChange=${(e) => toggle(r, e.currentTarget.checked)} />
                <span>${label}</span> <span class="muted id">${r.id}</span>
              </label>`
            : html`<button type="button" class="pick" aria-pressed=${on ? "true" : "false"} onClick=${() => pickOne(r)}>
                <span>${label}</span> <span class="muted id">${r.id}</span>
              </button>`}</li>`;
        })}
      </ul>
      ${result.page < result.totalPages
        ? html`<button type="button" onClick=${() => setPage(result.page + 1)} disabled=${loading}>Show more</button>` : null}
      <div class="actions">
        <button type="button" onClick=${onClose}>Cancel</button>
        ${multiple ? html`<button type="button" class="primary" onClick=${() => onDone(picked, known)}>Done</button>` : null}
      </div>
    </div>`;
}
