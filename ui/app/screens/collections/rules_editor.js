// The API rules of a collection: each rule is either locked (null: superusers only) or a filter
// expression (empty: everyone). A short help lists the syntax and inserts field names.
import { html, useRef, useState } from "../../html.js";
import { Checkbox, Select } from "../../ui.js";
import { CodeEditor } from "../../code_editor.js";

export const ruleLabels = {
  listRule: "List rule",
  viewRule: "View rule",
  createRule: "Create rule",
  updateRule: "Update rule",
  deleteRule: "Delete rule",
  authRule: "Auth rule",
  manageRule: "Manage rule",
};

const ruleHints = {
  listRule: "Who can list and search records. Empty: everyone.",
  viewRule: "Who can view a single record. Empty: everyone.",
  createRule: "Who can create records. Empty: everyone.",
  updateRule: "Who can update records. Empty: everyone.",
  deleteRule: "Who can delete records. Empty: everyone.",
  authRule: "Which records may sign in (checked after their credentials). Empty: every record.",
  manageRule: "Who can manage other records of the collection (e-mail, password). Cannot be empty.",
};

// One rule. A locked rule remembers its text, so that unlocking brings it back.
export function RuleField({ name, value, onChange, error, onFocus }) {
  const kept = useRef(value ?? "");
  const label = ruleLabels[name];
  const locked = value === null || value === undefined;
  return html`<div class="rule" onFocusCapture=${() => onFocus && onFocus(name)}>
    <${Checkbox} label=${`${label}: superusers only`} checked=${locked}
      onChange=${(lock) => {
        if (lock) { kept.current = value ?? ""; onChange(null); } else onChange(kept.current);
      }} />
    ${locked
      ? html`<p class="rule-locked"><strong>${label}</strong>: locked, only superusers can do this.</p>
          ${error ? html`<p class="error">${error}</p>` : null}`
      : html`<${CodeEditor} label=${label} value=${value} onChange=${onChange} error=${error}
          hint=${ruleHints[name]} placeholder="Leave empty to grant everyone access" />`}
  </div>`;
}

const operators = [
  ["=", "equal"], ["!=", "not equal"], [">", "greater than"], [">=", "greater than or equal"],
  ["<", "less than"], ["<=", "less than or equal"], ["~", "contains (like)"], ["!~", "does not contain"],
];

const macros = ["@request.auth.id", "@request.auth.", "@request.body.", "@request.query.",
  "@request.method", "@collection."];

// The syntax help. rules: the names of the rules that can receive an insertion (unlocked);
// target: the one to insert into; insert(name, text).
export function RuleHelp({ fieldNames, rules, target, onTarget, insert }) {
  const into = rules.includes(target) ? target : rules[0];
  const chip = (text) => html`<li><button type="button" class="chip" disabled=${!into}
    aria-label=${`Insert ${text}`} onClick=${() => insert(into, text)}>${text}</button></li>`;
  return html`<details class="rule-help">
    <summary>Rule syntax</summary>
    <p>A rule is a filter that a record must match, such as
      <code>status = "public" && @request.auth.id != ""</code>.</p>
    <ul class="ops">
      ${operators.map(([op, meaning]) => html`<li><code>${op}</code> ${meaning}</li>`)}
    </ul>
    <p>Prefix an operator with <code>?</code> (<code>?=</code>, <code>?!=</code>, <code>?~</code>, …)
      to match when any item of a multiple value matches; without it every item must match.
      Combine conditions with <code>&&</code> (and), <code>||</code> (or) and parentheses.</p>
    <p><code>@request.auth.*</code> is the signed-in record (<code>@request.auth.id = ""</code>: a guest),
      <code>@request.body.*</code> the submitted data, <code>@collection.name.*</code> the records of
      another collection.</p>
    ${rules.length
      ? html`<${Select} label="Insert into" value=${into}
          options=${rules.map((r) => [r, ruleLabels[r]])} onChange=${onTarget} />`
      : html`<p class="muted">Unlock a rule to insert into it.</p>`}
    <p id="chips-fields" class="chips-title">Fields of this collection</p>
    <ul class="chips" aria-labelledby="chips-fields">${fieldNames.map(chip)}</ul>
    <p id="chips-macros" class="chips-title">Request and collection values</p>
    <ul class="chips" aria-labelledby="chips-macros">${macros.map(chip)}</ul>
  </details>`;
}

// The rules of a collection with their help. rules: the names shown.
export function RulesEditor({ draft, names, update, errors, fieldNames }) {
  const [target, setTarget] = useState(names[0]);
  const unlocked = names.filter((n) => draft[n] !== null && draft[n] !== undefined);
  const insert = (name, text) => {
    const current = draft[name] || "";
    update({ [name]: current && !current.endsWith(" ") ? `${current} ${text}` : current + text });
  };
  return html`<section class="card" aria-labelledby="rules-title">
    <h2 id="rules-title">API rules</h2>
    ${names.map((n) => html`<${RuleField} key=${n} name=${n} value=${draft[n]}
      onChange=${(v) => update({ [n]: v })} error=${errors(n)} onFocus=${setTarget} />`)}
    <${RuleHelp} fieldNames=${fieldNames} rules=${unlocked} target=${target} onTarget=${setTarget}
      insert=${insert} />
  </section>`;
}
