// The code editor of the rule and filter fields: CodeMirror with a small highlighter of the
// filter language (strings, numbers, operators, @request/@collection macros, field names).
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, placeholder as placeholderText } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { StreamLanguage, syntaxHighlighting, HighlightStyle } from "@codemirror/language";
import { tags } from "@lezer/highlight";

const filterLanguage = StreamLanguage.define({
  token(stream) {
    if (stream.eatSpace()) return null;
    if (stream.match(/^\/\/.*/)) return "comment";
    if (stream.match(/^"(?:[^"\\]|\\.)*"?/) || stream.match(/^'(?:[^'\\]|\\.)*'?/)) return "string";
    if (stream.match(/^-?\d+(\.\d+)?/)) return "number";
    if (stream.match(/^(true|false|null)\b/)) return "atom";
    if (stream.match(/^@[\w.:]+/)) return "keyword";
    if (stream.match(/^[?]?(!=|>=|<=|!~|=|>|<|~)/) || stream.match(/^(&&|\|\|)/)) return "operator";
    if (stream.match(/^[\w.:]+/)) return "variableName";
    stream.next();
    return null;
  },
});

const highlight = HighlightStyle.define([
  { tag: tags.string, color: "var(--code-string)" },
  { tag: tags.number, color: "var(--code-number)" },
  { tag: tags.atom, color: "var(--code-number)" },
  { tag: tags.keyword, color: "var(--code-keyword)", fontWeight: "600" },
  { tag: tags.operator, color: "var(--code-operator)" },
  { tag: tags.comment, color: "var(--muted)", fontStyle: "italic" },
]);

// Creates an editor in parent, named by label (or by the element labelledBy names) and
// described by the elements describedBy names. onChange(text) runs on every edit; onSubmit (Enter without Shift,
// when singleLine) lets a filter bar apply its filter. Returns the view (view.destroy() ends it).
export function createEditor(parent, { value = "", onChange, onSubmit, singleLine = false,
                                       placeholder = "", label = "", labelledBy = "",
                                       describedBy = "" } = {}) {
  const submitKeys = singleLine && onSubmit
    ? [{ key: "Enter", run: (view) => { onSubmit(view.state.doc.toString()); return true; } }]
    : [];
  const extensions = [
    history(),
    keymap.of([...submitKeys, ...defaultKeymap, ...historyKeymap]),
    filterLanguage,
    syntaxHighlighting(highlight),
    EditorView.lineWrapping,
    EditorView.contentAttributes.of(Object.fromEntries(Object.entries({
      "aria-label": labelledBy ? "" : label,
      "aria-labelledby": labelledBy,
      "aria-describedby": describedBy,
      "aria-multiline": String(!singleLine),
    }).filter(([, v]) => v))),
    EditorView.updateListener.of((update) => {
      if (update.docChanged && onChange) onChange(update.state.doc.toString());
    }),
  ];
  if (placeholder) extensions.push(placeholderText(placeholder));
  if (singleLine) {
    extensions.push(EditorState.transactionFilter.of((tr) => (tr.newDoc.lines > 1 ? [] : tr)));
  }
  return new EditorView({ state: EditorState.create({ doc: value, extensions }), parent });
}

// Replaces the editor's text (when the value changed from outside).
export function setEditorText(view, text) {
  if (view.state.doc.toString() === text) return;
  view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
}
