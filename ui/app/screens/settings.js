// The application's settings: one form per section, each saved on its own, with a list of
// the sections at the top to move between them.
import { html } from "../html.js";
import { api } from "../api.js";
import { FormError, Spinner, useLoad, useStyle } from "../ui.js";
import { sections } from "./settings/sections.js";
import { SectionForm } from "./settings/form.js";

function jumpTo(key) {
  const heading = document.querySelector(`[data-section="${key}"]`);
  heading?.scrollIntoView({ block: "start" });
  heading?.focus();
}

export default function Settings() {
  useStyle(new URL("./settings/settings.css", import.meta.url).href);
  const { data, error, loading } = useLoad(() => api.get("/settings"), []);
  return html`<section class="settings-screen" aria-labelledby="settings-title">
    <h1 id="settings-title">Settings</h1>
    <nav aria-label="Settings sections" class="settings-nav">
      <ul>${sections.map((s) => html`<li key=${s.key}>
        <button type="button" class="link" onClick=${() => jumpTo(s.key)}>${s.title}</button>
      </li>`)}</ul>
    </nav>
    <${FormError} error=${error} />
    ${loading ? html`<${Spinner} />` : null}
    ${data ? html`<div class="settings-sections">
      ${sections.map((s) => html`<${SectionForm} key=${s.key} section=${s} initial=${data[s.key]} />`)}
    </div>` : null}
  </section>`;
}
