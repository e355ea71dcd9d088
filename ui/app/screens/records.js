// The records of one collection: a filter bar, a sortable and pageable table with a column
// chooser and multi-select delete, the record editor, and live updates of what others change.
// Filter, sort, page and page size live in the URL, so a link or a reload shows the same view.
import { html, useEffect, useRef, useState } from "../html.js";
import { api, collections, loadCollections } from "../api.js";
import { href, replaceQuery } from "../router.js";
import { ConfirmDialog, Dialog, FormError, Select, Spinner, notify, useStyle } from "../ui.js";
import { CodeEditor } from "../code_editor.js";
import { CollectionsList } from "./records/sidebar.js";
import { RecordsTable } from "./records/table.js";
import { ColumnsDialog, columnFields, useColumns } from "./records/columns.js";
import { RecordEditor, expandOf, recordsPath } from "./records/editor.js";
import { fileToken, needsFileToken } from "./records/files.js";
import { useRealtime } from "./records/realtime.js";

const PAGE_SIZES = ["10", "20", "30", "50", "100"];
const DEFAULT_PAGE_SIZE = "30";
// How long after one of this screen's own writes its realtime echo is not announced.
const OWN_WRITE_MS = 5000;

function positive(text, fallback) {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

export default function Records({ params, query }) {
  useStyle(new URL("./records/records.css", import.meta.url).href);
  const name = params.name;
  const filter = query.get("filter") || "";
  const sort = query.get("sort") || "";
  const page = positive(query.get("page"), 1);
  const perPage = positive(query.get("perPage"), Number(DEFAULT_PAGE_SIZE));

  const all = collections.value;
  const collection = all ? all.find((c) => c.name === name) || null : undefined;
  const [collectionsError, setCollectionsError] = useState(null);
  useEffect(() => {
    loadCollections().catch(setCollectionsError);
  }, [name]);

  const [list, setList] = useState(null);
  const [listError, setListError] = useState(null);
  const [loading, setLoading] = useState(false);
  const [token, setToken] = useState("");
  const [draft, setDraft] = useState(filter);
  const [selected, setSelected] = useState(() => new Set());
  const [editing, setEditing] = useState(null);
  const [columnsOpen, setColumnsOpen] = useState(false);
  const [bulkOpen, setBulkOpen] = useState(false);
  const [live, setLive] = useState("");
  const [hidden, setHidden] = useColumns(collection);

  const seq = useRef(0);
  const listRef = useRef(null);
  listRef.current = list;
  const own = useRef(new Map());
  const liveCount = useRef({ n: 0, timer: 0 });
  const editorKey = useRef(0);

  // The editor gets the applied filter as its value, not the draft: feeding every keystroke
  // back would race with the editor's own (asynchronous) update of its text.
  useEffect(() => setDraft(filter), [filter, name]);
  useEffect(() => setSelected(new Set()), [name, filter]);
  const mounted = useRef(true);
  useEffect(() => () => { mounted.current = false; clearTimeout(liveCount.current.timer); }, []);

  async function load(quiet = false) {
    if (!collection) return;
    const mine = ++seq.current;
    if (!quiet) setLoading(true);
    try {
      const data = await api.get(recordsPath(collection), {
        page, perPage, sort, filter, expand: expandOf(collection),
      });
      if (mine !== seq.current) return;
      // A page past the end (after deletes elsewhere) moves to the last one.
      if (data.totalPages > 0 && page > data.totalPages) {
        replaceQuery({ page: String(data.totalPages) });
        return;
      }
      const tk = needsFileToken(collection, data.items) ? await fileToken().catch(() => "") : "";
      if (mine !== seq.current) return;
      setToken(tk);
      setList({ ...data, of: collection.id });
      setListError(null);
    } catch (err) {
      if (mine !== seq.current) return;
      setListError(err);
      setList(null);
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }

  useEffect(() => { load(); }, [collection?.id, collection?.updated, page, perPage, sort, filter]);

  // Own writes are remembered by id so that their realtime echo is not called a change made
  // elsewhere.
  function markOwn(id) {
    const now = Date.now();
    for (const [key, at] of own.current) if (now - at >= OWN_WRITE_MS) own.current.delete(key);
    own.current.set(id, now);
  }
  function isOwn(id) {
    const at = own.current.get(id);
    return at !== undefined && Date.now() - at < OWN_WRITE_MS;
  }
  function announce() {
    if (!mounted.current) return;
    const state = liveCount.current;
    state.n += 1;
    setLive(`${state.n} record${state.n === 1 ? "" : "s"} changed elsewhere`);
    clearTimeout(state.timer);
    state.timer = setTimeout(() => { state.n = 0; setLive(""); }, 6000);
  }

  async function onMessage({ action, record }) {
    const current = listRef.current;
    const onPage = !!current && current.items.some((r) => r.id === record.id);
    // The answer of an own create may come after its echo: decide a moment later.
    setTimeout(() => { if (!isOwn(record.id)) announce(); }, 800);
    if (action === "delete") {
      if (!onPage) return;
      setList((l) => l && ({ ...l, items: l.items.filter((r) => r.id !== record.id),
                             totalItems: Math.max(0, l.totalItems - 1) }));
      setSelected((s) => { const n = new Set(s); n.delete(record.id); return n; });
    } else if (action === "update") {
      if (!onPage) return;
      // The message has no expanded relations; the record is read again with them.
      let fresh = record;
      try {
        fresh = await api.get(recordsPath(collection, record.id), { expand: expandOf(collection) });
      } catch {
        // keep the message's copy
      }
      setList((l) => l && ({ ...l, items: l.items.map((r) => (r.id === fresh.id ? fresh : r)) }));
    } else if (action === "create") {
      load(true);
    }
  }

  useRealtime(collection ? `${collection.name}/*` : "", { onMessage, onReconnect: () => load(true) });

  if (collectionsError && !all) return html`<${FormError} error=${collectionsError} />`;
  if (collection === undefined) return html`<${Spinner} />`;
  if (collection === null) {
    return html`<div class="records-screen">
      <${CollectionsList} items=${all} current=${name} />
      <section class="records-main">
        <h1>Not found</h1>
        <p>There is no collection named “${name}”. <a href=${href("/collections")}>Back to the collections</a></p>
      </section>
    </div>`;
  }

  const isView = collection.type === "view";
  const columns = columnFields(collection).filter((f) => !hidden.includes(f.name));
  // Until the first page of another collection arrives, the previous one's rows are not shown.
  const shownList = list && list.of === collection.id ? list : null;
  const items = shownList?.items || [];
  const totalPages = Math.max(1, shownList?.totalPages || 0);

  function applyFilter(text) {
    replaceQuery({ filter: text.trim(), page: "" });
  }
  function toggle(id, on) {
    setSelected((s) => { const n = new Set(s); on ? n.add(id) : n.delete(id); return n; });
  }
  function toggleAll(on) {
    setSelected((s) => { const n = new Set(s); items.forEach((r) => (on ? n.add(r.id) : n.delete(r.id))); return n; });
  }
  function open(record, preset) {
    editorKey.current += 1;
    setEditing({ key: editorKey.current, record, preset });
  }

  async function deleteSelected() {
    const ids = [...selected];
    const failures = [];
    for (const id of ids) {
      markOwn(id);
      try {
        await api.delete(recordsPath(collection, id));
      } catch (err) {
        failures.push([id, err]);
      }
    }
    setSelected(new Set(failures.map(([id]) => id)));
    load(true);
    const done = ids.length - failures.length;
    if (failures.length) {
      throw new Error(`${done} of ${ids.length} deleted. ${failures.length} could not be deleted ` +
                      `(${failures[0][0]}: ${failures[0][1].message}); they stay selected.`);
    }
    notify(`${done} record${done === 1 ? "" : "s"} deleted.`);
  }

  const count = selected.size;
  const editingTitle = !editing ? "" : isView ? "Record" : editing.record ? "Edit record" : "New record";

  return html`<div class="records-screen">
    <${CollectionsList} items=${all} current=${name} />
    <section class="records-main" aria-labelledby="records-title">
      <header class="records-head">
        <div>
          <h1 id="records-title">${collection.name}</h1>
          <p class="muted kind">${collection.type} collection${shownList ? ` · ${shownList.totalItems} record${shownList.totalItems === 1 ? "" : "s"}` : ""}</p>
        </div>
        <nav class="head-links" aria-label="Collection">
          <a href=${href("/collections")}>All collections</a>
          <a href=${href(`/collections/${encodeURIComponent(collection.name)}/edit`)}>Edit collection</a>
        </nav>
      </header>

      <div class="toolbar">
        <div class="grow">
          <${CodeEditor} key=${name} label="Filter" singleLine value=${filter} onChange=${setDraft}
            onSubmit=${applyFilter} placeholder="title ~ 'x' && views > 10" />
        </div>
        <button type="button" onClick=${() => applyFilter(draft)}>Apply</button>
        ${filter ? html`<button type="button" onClick=${() => { setDraft(""); applyFilter(""); }}>Clear filter</button>` : null}
        <button type="button" onClick=${() => setColumnsOpen(true)}>Columns</button>
        ${isView ? null : html`<button type="button" class="primary" onClick=${() => open(null)}>New record</button>`}
      </div>
      ${listError ? html`<div class="filter-error"><${FormError} error=${listError} />
        ${filter && listError.status === 400 ? html`<p class="hint">The filter or the sort was refused: check the field names and the syntax.</p>` : null}
      </div>` : null}

      ${count ? html`<div class="selection-bar" role="region" aria-label="Selection">
        <span>${count} selected</span>
        <button type="button" class="danger" onClick=${() => setBulkOpen(true)}>Delete selected</button>
        <button type="button" onClick=${() => setSelected(new Set())}>Clear selection</button>
      </div>` : null}

      <${RecordsTable} collection=${collection} collections=${all} items=${items} columns=${columns}
        sort=${sort} onSort=${(next) => replaceQuery({ sort: next, page: "" })} selectable=${!isView}
        selected=${selected} onToggle=${toggle} onToggleAll=${toggleAll}
        onOpen=${(r) => open(r)} token=${token} loading=${loading} />

      <div class="records-foot">
        <p class="live" role="status" aria-live="polite">${live}</p>
        <div class="pager">
          <${Select} label="Per page" value=${String(perPage)} options=${PAGE_SIZES}
            onChange=${(v) => replaceQuery({ perPage: v === DEFAULT_PAGE_SIZE ? "" : v, page: "" })} />
          <span>${shownList ? `${shownList.totalItems} total` : ""}</span>
          <button type="button" disabled=${page <= 1} onClick=${() => replaceQuery({ page: page - 1 > 1 ? String(page - 1) : "" })}>Previous</button>
          <span>Page ${page} of ${totalPages}</span>
          <button type="button" disabled=${page >= totalPages} onClick=${() => replaceQuery({ page: String(page + 1) })}>Next</button>
        </div>
      </div>
    </section>

    <${Dialog} title=${editingTitle} open=${!!editing} wide onClose=${() => setEditing(null)}>
      ${editing ? html`<${RecordEditor} key=${editing.key} collection=${collection} collections=${all}
        record=${editing.record} preset=${editing.preset} onClose=${() => setEditing(null)}
        onSaved=${(saved, created) => {
          markOwn(saved.id);
          notify(created ? "Record created." : "Record saved.");
          setEditing(null);
          load(true);
        }}
        onDeleted=${(id) => { markOwn(id); notify("Record deleted."); setEditing(null); load(true); }}
        onDuplicate=${(preset) => open(null, preset)}
        onBeforeWrite=${markOwn} />` : null}
    </${Dialog}>

    <${ColumnsDialog} open=${columnsOpen} collection=${collection} hidden=${hidden}
      onChange=${setHidden} onClose=${() => setColumnsOpen(false)} />

    <${ConfirmDialog} open=${bulkOpen} title="Delete selected records" confirmText=${count}
      message=${`Delete ${count} record${count === 1 ? "" : "s"}? This cannot be undone.`}
      actionLabel=${`Delete ${count}`} onConfirm=${deleteSelected} onClose=${() => setBulkOpen(false)} />
  </div>`;
}
