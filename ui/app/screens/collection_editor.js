// The editor of one collection (a new one at /collections/new): name, type, fields, view query,
// API rules, auth options and indexes. The server validates; its errors appear at their inputs.
import { html, useMemo, useState } from "../html.js";
import { api, collections, loadCollections } from "../api.js";
import { href, navigate } from "../router.js";
import { Field, FormError, Select, Spinner, notify, useLoad, useStyle } from "../ui.js";
import { CodeEditor } from "../code_editor.js";
import { errorAt, errorList, errorsAt, isError } from "./collections/errors.js";
import { FieldsEditor, withKey, withoutKey } from "./collections/fields_editor.js";
import { shownKeys } from "./collections/field_types.js";
import { RulesEditor } from "./collections/rules_editor.js";
import { AuthOptions, authOptionPaths } from "./collections/auth_options.js";
import { IndexesEditor } from "./collections/indexes_editor.js";
import { DangerZone } from "./collections/danger_zone.js";

const style = new URL("./collections/collections.css", import.meta.url).href;

const types = [["base", "Base"], ["auth", "Auth"], ["view", "View"]];

// The rules an editor shows for a type (a view has no records to create, update or delete).
function ruleNames(type) {
  const names = type === "view" ? ["listRule", "viewRule"]
    : ["listRule", "viewRule", "createRule", "updateRule", "deleteRule"];
  return type === "auth" ? [...names, "authRule", "manageRule"] : names;
}

// The editable copy of a collection.
function toDraft(collection) {
  return { ...collection, fields: (collection.fields || []).map(withKey),
    indexes: [...(collection.indexes || [])] };
}

// The body of a save: the draft without what the server sets itself.
function toBody(draft, creating) {
  const { created, updated, ...body } = draft;
  if (creating) delete body.id;
  if (draft.type === "view") delete body.fields;
  else body.fields = draft.fields.map(withoutKey);
  return body;
}

// Two fields with the same name that the server would merge into one (a new field without id
// takes the place of the field with its name) rather than report.
function duplicateField(fields) {
  const seen = new Set();
  return fields.find((f) => {
    const name = f.name.trim();
    if (name && seen.has(name)) return true;
    seen.add(name);
    return false;
  });
}

export default function CollectionEditor({ params }) {
  useStyle(style);
  const creating = !params.name;
  const key = params.name || "";
  const loaded = useLoad(async () => {
    if (!collections.value) await loadCollections();  // the relation fields pick from them
    if (creating) return { key, scaffolds: await api.get("/collections/meta/scaffolds") };
    return { key, stored: await api.get(`/collections/${encodeURIComponent(params.name)}`) };
  }, [key]);

  if (loaded.error) {
    return html`<div class="coll-screen">
      <h1>${creating ? "New collection" : params.name}</h1>
      <${FormError} error=${loaded.error.status === 404 ? "The collection was not found." : loaded.error} />
      <p><a href=${href("/collections")}>Back to the collections</a></p>
    </div>`;
  }
  // Until the data of this route is there (the previous route's may still be).
  if (!loaded.data || loaded.data.key !== key) return html`<${Spinner} />`;
  return html`<${Editor} key=${creating ? "new" : loaded.data.stored.id} creating=${creating}
    initial=${loaded.data.stored} scaffolds=${loaded.data.scaffolds} />`;
}

function Editor({ creating, initial, scaffolds }) {
  const [stored, setStored] = useState(initial || null);
  const [draft, setDraft] = useState(() => toDraft(initial || scaffolds.base));
  const [failure, setFailure] = useState(null);  // {error, sent: the fields as sent}
  const [busy, setBusy] = useState(false);
  const update = (patch) => setDraft((d) => ({ ...d, ...patch }));
  const storedFields = useMemo(() => new Map((stored?.fields || []).map((f) => [f.id, f])), [stored]);

  const data = failure?.error?.data || {};
  const fieldErrors = useMemo(() => new Map((failure?.sent || [])
    .map((f, i) => [f._key, failure.local?.get(f._key) || errorsAt(data, "fields", String(i))])), [failure]);
  const rules = ruleNames(draft.type);

  function changeType(type) {
    const base = scaffolds[type];
    // The scaffold's indexes name no table yet; the server adds the unique indexes of a new auth
    // collection itself when it is created.
    setDraft((d) => toDraft({
      ...base, name: d.name, listRule: d.listRule, viewRule: d.viewRule, indexes: [],
      ...(type === "view" ? {} : {
        indexes: d.indexes,
        createRule: d.createRule, updateRule: d.updateRule, deleteRule: d.deleteRule,
        // The fields added so far move over (a password field only belongs in an auth collection).
        fields: [...base.fields, ...d.fields.map(withoutKey)
          .filter((f) => !f.system && (f.type !== "password" || type === "auth"))],
      }),
    }));
    setFailure(null);
  }

  async function save(e) {
    e.preventDefault();
    const twin = duplicateField(draft.fields);
    if (twin) {
      const local = new Map([[twin._key, { name: { code: "duplicated", message: `Another field is named ${twin.name}.` } }]]);
      setFailure({ error: { message: "Two fields have the same name." }, sent: draft.fields, local });
      return;
    }
    setBusy(true);
    const sent = draft.fields;
    try {
      const body = toBody(draft, creating);
      const saved = creating ? await api.post("/collections", body)
        : await api.patch(`/collections/${encodeURIComponent(stored.id)}`, body);
      await loadCollections().catch(() => {});
      setFailure(null);
      setStored(saved);
      setDraft(toDraft(saved));
      notify(creating ? `Collection ${saved.name} created.` : `Collection ${saved.name} saved.`);
      if (creating || saved.name !== stored.name) navigate(`/collections/${encodeURIComponent(saved.name)}/edit`);
    } catch (err) {
      setFailure({ error: err, sent });
    } finally {
      setBusy(false);
    }
  }

  // Errors that no input of the editor shows are listed beside the form's message.
  const placed = (path) => {
    const [head, sub, key] = path;
    if (path.length === 1) return ["name", "type", "viewQuery", "indexes", "fields", ...rules].includes(head);
    if (head === "indexes") return path.length === 2;
    if (head === "fields" && path.length === 3) {
      const field = failure.sent[Number(sub)];
      return !!field && draft.type !== "view" && shownKeys(field.type).includes(key);
    }
    return draft.type === "auth" && path.length === 2 &&
      authOptionPaths.some(([g, k]) => g === head && k === sub);
  };
  const unplaced = failure && !failure.local ? errorList(data).filter((e) => !placed(e.path)) : [];
  const fieldNames = draft.type === "view" ? (stored?.fields || []).map((f) => f.name)
    : draft.fields.map((f) => f.name).filter(Boolean);

  // The delete dialogs hold forms of their own, so they stay outside of the editor's form.
  return html`<div class="coll-screen"><form class="coll-screen" onSubmit=${save} noValidate>
    <div class="coll-head">
      <h1>${creating ? "New collection" : `Edit collection ${stored.name}`}</h1>
      <div class="toolbar">
        <a href=${href("/collections")}>All collections</a>
        ${creating ? null : html`<a href=${href(`/collections/${encodeURIComponent(stored.name)}/records`)}>Records</a>`}
      </div>
    </div>

    <section class="card" aria-labelledby="basics-title">
      <h2 id="basics-title">Collection</h2>
      <div class="coll-basics">
        <${Field} label="Collection name" value=${draft.name} onInput=${(v) => update({ name: v })}
          error=${errorAt(data, "name")} readOnly=${!!draft.system} autocomplete="off" spellcheck=${false}
          hint=${draft.system ? "System collections cannot be renamed." : "Letters, digits and _."} />
        ${creating
          ? html`<div>
              <${Select} label="Collection type" value=${draft.type} options=${types} onChange=${changeType} />
              ${errorAt(data, "type") ? html`<p class="error">${errorAt(data, "type")}</p>` : null}
            </div>`
          : html`<p><strong>Type:</strong> ${draft.type}${draft.system ? " (system collection)" : ""}
              <br /><span class="muted">Id: ${stored.id}</span></p>`}
      </div>
    </section>

    ${draft.type === "view"
      ? html`<section class="card" aria-labelledby="query-title">
          <h2 id="query-title">View query</h2>
          <${CodeEditor} label="View query" value=${draft.viewQuery} onChange=${(v) => update({ viewQuery: v })}
            error=${errorAt(data, "viewQuery") || errorAt(data, "fields")}
            placeholder="SELECT id, name FROM users"
            hint="A SELECT statement with an id column; the fields of the view follow from its columns." />
          ${fieldNames.length ? html`<p class="muted">Fields: ${fieldNames.join(", ")}</p>` : null}
        </section>`
      : html`<${FieldsEditor} fields=${draft.fields} onChange=${(fields) => update({ fields })}
          errors=${fieldErrors} rootError=${errorAt(data, "fields")} collectionType=${draft.type}
          stored=${storedFields} />`}

    <${RulesEditor} draft=${draft} names=${rules} update=${update} errors=${(n) => errorAt(data, n)}
      fieldNames=${fieldNames} />

    ${draft.type === "auth" ? html`<${AuthOptions} draft=${draft} update=${update} errors=${data} />` : null}

    ${draft.type === "view" ? null : html`<${IndexesEditor} indexes=${draft.indexes}
      collectionName=${draft.name} onChange=${(indexes) => update({ indexes })}
      errors=${isError(data.indexes) ? data.indexes : errorsAt(data, "indexes")} />`}

    <div class="save-bar">
      <div class="form-error-box" style="margin-right:auto">
        <${FormError} error=${failure?.error} />
        ${unplaced.length ? html`<ul class="error-summary">
          ${unplaced.map((e) => html`<li>${e.path.join(" › ")}: ${e.message}</li>`)}
        </ul>` : null}
      </div>
      <a href=${href("/collections")}>Cancel</a>
      <button type="submit" class="primary" disabled=${busy}>${creating ? "Create collection" : "Save changes"}</button>
    </div>
  </form>
  ${creating || stored.system ? null : html`<${DangerZone} collection=${stored} />`}
  </div>`;
}
