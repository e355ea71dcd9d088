// Inputs for numbers and lists that keep what is being typed ("1.", "a, ") as typed, and hand
// the parsed value up only when it is one.
import { html, useEffect, useState } from "../../html.js";
import { Field } from "../../ui.js";

// Keeps the text of an input while its value is edited; takes over a new value from outside
// (a reset, a reload) when it no longer matches what the text means.
function useDraft(value, format, parse, same) {
  const [text, setText] = useState(() => format(value));
  useEffect(() => {
    if (!same(parse(text), value)) setText(format(value));
  }, [value]);
  return [text, setText];
}

// A number. nullable: an empty input means null ("no limit"), else 0.
export function NumberField({ label, value, onChange, nullable = false, integer = false, ...rest }) {
  const empty = nullable ? null : 0;
  const parse = (t) => (t.trim() === "" ? empty : Number(t));
  const [text, setText] = useDraft(value, (v) => (v === null || v === undefined ? "" : String(v)),
    parse, (a, b) => a === b || (Number.isNaN(a) && b === undefined));
  return html`<${Field} label=${label} type="number" step=${integer ? "1" : "any"} value=${text}
    onInput=${(t) => {
      setText(t);
      const n = parse(t);
      if (!Number.isNaN(n)) onChange(n);
    }} ...${rest} />`;
}

function parseList(text) {
  return text.split(",").map((s) => s.trim()).filter(Boolean);
}

// A list of texts written comma-separated ("image/png, image/jpeg").
export function ListField({ label, value, onChange, hint = "Separate the entries with commas.", ...rest }) {
  const [text, setText] = useDraft(value, (v) => (v || []).join(", "), parseList,
    (a, b) => JSON.stringify(a) === JSON.stringify(b || []));
  return html`<${Field} label=${label} value=${text} hint=${hint}
    onInput=${(t) => { setText(t); onChange(parseList(t)); }} ...${rest} />`;
}
