// Building blocks shared by the screens: fields, buttons, dialogs, notices, dates.
import { html, signal, useEffect, useLayoutEffect, useRef, useState } from "./html.js";

let nextId = 0;
// An id for a label/control pair that stays the same across renders.
export function useId(prefix = "f") {
  const ref = useRef(null);
  if (ref.current === null) ref.current = `${prefix}${++nextId}`;
  return ref.current;
}

// A labelled input. type "textarea" gives a text area; error shows under the control and is
// tied to it for screen readers.
export function Field({ label, type = "text", value, onInput, error = "", hint = "", ...rest }) {
  const id = useId();
  const described = error ? `${id}-error` : hint ? `${id}-hint` : undefined;
  const common = {
    id, value: value ?? "", "aria-invalid": error ? "true" : undefined,
    "aria-describedby": described,
    onInput: (e) => onInput && onInput(e.currentTarget.value),
    ...rest,
  };
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${type === "textarea" ? html`<textarea ...${common}></textarea>` : html`<input type=${type} ...${common} />`}
    ${hint && !error ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    ${error ? html`<p class="error" id=${`${id}-error`}>${error}</p>` : null}
  </div>`;
}

export function Checkbox({ label, checked, onChange, ...rest }) {
  const id = useId();
  return html`<div class="field check">
    <input type="checkbox" id=${id} checked=${!!checked}
      onChange=${(e) => onChange && onChange(e.currentTarget.checked)} ...${rest} />
    <label for=${id}>${label}</label>
  </div>`;
}

// A labelled select; options are values or [value, text] pairs. error as for Field.
export function Select({ label, value, options, onChange, error = "", ...rest }) {
  const id = useId();
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <select id=${id} value=${value} onChange=${(e) => onChange && onChange(e.currentTarget.value)}
      aria-invalid=${error ? "true" : undefined} aria-describedby=${error ? `${id}-error` : undefined} ...${rest}>
      ${options.map((o) => {
        const [v, text] = Array.isArray(o) ? o : [o, o];
        return html`<option value=${v} selected=${v === value}>${text}</option>`;
      })}
    </select>
    ${error ? html`<p class="error" id=${`${id}-error`}>${error}</p>` : null}
  </div>`;
}

// A message of the whole form (role="alert" so that it is read out when it appears).
export function FormError({ error }) {
  if (!error) return null;
  return html`<p class="form-error" role="alert">${typeof error === "string" ? error : error.message}</p>`;
}

// A modal dialog (the native <dialog>: focus is kept inside, Escape closes it).
export function Dialog({ title, open, onClose, children, wide = false }) {
  const ref = useRef(null);
  const id = useId("dlg");
  // Opened and closed in the same commit as the render: an effect would run only after the next
  // paint, and until then the page behind a closed dialog stays inert and cannot take the focus.
  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return html`<dialog ref=${ref} class=${wide ? "wide" : ""} aria-labelledby=${id}
      onClose=${() => onClose && onClose()}
      onCancel=${(e) => { e.preventDefault(); onClose && onClose(); }}>
    <header class="dialog-head">
      <h2 id=${id}>${title}</h2>
      <button type="button" class="icon" aria-label="Close" onClick=${() => onClose && onClose()}>×</button>
    </header>
    ${open ? children : null}
  </dialog>`;
}

// Asks to type a word (a collection's name, a count) before a destructive action runs.
export function ConfirmDialog({ open, title, message, confirmText, actionLabel = "Delete",
                                onConfirm, onClose }) {
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  useLayoutEffect(() => { if (open) { setTyped(""); setError(null); } }, [open]);
  const ready = confirmText === undefined || typed === String(confirmText);
  async function submit(e) {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    try {
      await onConfirm();
      onClose();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  }
  return html`<${Dialog} title=${title} open=${open} onClose=${onClose}>
    <form onSubmit=${submit}>
      <p>${message}</p>
      ${confirmText !== undefined ? html`<${Field} label=${`Type ${confirmText} to confirm`}
        value=${typed} onInput=${setTyped} autocomplete="off" autofocus />` : null}
      <${FormError} error=${error} />
      <div class="actions">
        <button type="button" onClick=${onClose}>Cancel</button>
        <button type="submit" class="danger" disabled=${!ready || busy}>${actionLabel}</button>
      </div>
    </form>
  </${Dialog}>`;
}

// Short notices at the bottom of the screen ("Saved."), read out politely.
export const notices = signal([]);
export function notify(text, kind = "ok") {
  const notice = { id: ++nextId, text, kind };
  notices.value = [...notices.value, notice];
  setTimeout(() => { notices.value = notices.value.filter((n) => n !== notice); }, 4000);
}
export function Notices() {
  return html`<div class="notices" role="status" aria-live="polite">
    ${notices.value.map((n) => html`<p key=${n.id} class=${`notice ${n.kind}`}>${n.text}</p>`)}
  </div>`;
}

export function Spinner({ label = "Loading…" }) {
  return html`<p class="loading" role="status">${label}</p>`;
}

// A stored date ("2026-01-02 10:00:00.000Z") shown in the browser's time zone, with the zone
// named, so that no reader mistakes it for UTC or the other way round.
const dateFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit",
  second: "2-digit", timeZoneName: "short",
});
export function formatDate(value) {
  if (!value) return "";
  const d = new Date(String(value).replace(" ", "T"));
  return Number.isNaN(d.getTime()) ? String(value) : dateFormat.format(d);
}

// Adds a screen's style sheet once (screens bring their own CSS beside their module).
const loadedStyles = new Set();
export function useStyle(url) {
  if (loadedStyles.has(url)) return;
  loadedStyles.add(url);
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = url;
  document.head.append(link);
}

// After a refused submit, moves the focus to the form's first field in error.
export function useFocusFirstInvalid(form, error) {
  useEffect(() => {
    if (error) form.current?.querySelector('[aria-invalid="true"]')?.focus();
  }, [error]);
}

// Runs an async loader when its keys change; gives {data, error, loading, reload}.
export function useLoad(loader, keys) {
  const [state, setState] = useState({ data: null, error: null, loading: true });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true, error: null }));
    Promise.resolve()
      .then(loader)
      .then((data) => live && setState({ data, error: null, loading: false }))
      .catch((error) => live && setState({ data: null, error, loading: false }));
    return () => { live = false; };
  }, [...keys, tick]);
  return { ...state, reload: () => setTick((t) => t + 1) };
}
