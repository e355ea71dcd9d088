// A labelled code editor for rules and filters. The editor library is loaded on first use; until
// it is there (or if it fails to load) a plain text field stands in, so typing never waits.
import { html, useEffect, useRef, useState } from "./html.js";
import { useId } from "./ui.js";

let editorModule = null;
function loadEditor() {
  editorModule ??= import("../vendor/codemirror.js");
  return editorModule;
}

export function CodeEditor({ label, value, onChange, onSubmit, singleLine = false,
                             placeholder = "", error = "", hint = "" }) {
  const id = useId("code");
  const host = useRef(null);
  const view = useRef(null);
  const latest = useRef({});
  // One message element, always there, so that the editor made once stays tied to it.
  const described = `${id}-msg`;
  latest.current = { onChange, onSubmit, value, described };
  const reported = useRef(null);  // the last text the editor handed to onChange
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let live = true;
    loadEditor().then((cm) => {
      if (!live || !host.current) return;
      // The stand-in field may have the focus and a text typed just now: both move over.
      const hadFocus = document.activeElement?.id === id;
      view.current = cm.createEditor(host.current, {
        value: latest.current.value ?? "", singleLine, placeholder, label,
        labelledBy: `${id}-label`, describedBy: latest.current.described,
        onChange: (text) => {
          reported.current = text;
          latest.current.onChange && latest.current.onChange(text);
        },
        onSubmit: (text) => latest.current.onSubmit && latest.current.onSubmit(text),
      });
      setReady(true);
      if (hadFocus) {
        view.current.focus();
        view.current.dispatch({ selection: { anchor: view.current.state.doc.length } });
      }
    }).catch(() => {});
    return () => { live = false; view.current && view.current.destroy(); view.current = null; };
  }, []);

  // A value changed from outside replaces the text. The echo of the editor's own edits is left
  // alone: by the time it arrives the user may have typed on, and replacing the text would undo it.
  useEffect(() => {
    if (!view.current || (value ?? "") === reported.current) return;
    loadEditor().then((cm) => view.current && cm.setEditorText(view.current, value ?? ""));
  }, [value]);

  return html`<div class=${`field code${singleLine ? " single" : ""}`}>
    <label id=${`${id}-label`} for=${ready ? undefined : id}>${label}</label>
    <div ref=${host} class="code-host" hidden=${!ready}></div>
    ${ready ? null : singleLine
      ? html`<input id=${id} value=${value ?? ""} placeholder=${placeholder} aria-describedby=${described}
          onInput=${(e) => onChange && onChange(e.currentTarget.value)}
          onKeyDown=${(e) => { if (e.key === "Enter" && onSubmit) { e.preventDefault(); onSubmit(e.currentTarget.value); } }} />`
      : html`<textarea id=${id} value=${value ?? ""} placeholder=${placeholder} aria-describedby=${described}
          onInput=${(e) => onChange && onChange(e.currentTarget.value)}></textarea>`}
    <p class=${error ? "error" : "hint"} id=${described} role=${error ? "alert" : undefined}>${error || hint}</p>
  </div>`;
}
