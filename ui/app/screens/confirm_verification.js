// The link of the verification mail: confirms the address as soon as the page opens.
import { html, useEffect, useState } from "../html.js";
import { Spinner } from "../ui.js";
import { INVALID_LINK, confirmToken, refusal, tokenClaims } from "./confirm_token.js";

export default function ConfirmVerification({ params }) {
  const claims = tokenClaims(params.token);
  const [state, setState] = useState(claims ? { status: "busy" } : { status: "failed", error: INVALID_LINK });

  // The screen stays mounted from one link to the next: each token starts over.
  useEffect(() => {
    if (!claims) {
      setState({ status: "failed", error: INVALID_LINK });
      return;
    }
    let live = true;
    setState({ status: "busy" });
    confirmToken(claims, "confirm-verification", params.token)
      .then(() => live && setState({ status: "done" }))
      .catch((err) => live && setState({ status: "failed", error: refusal(err) }));
    return () => { live = false; };
  }, [params.token]);

  if (state.status === "busy") {
    return html`<section class="card narrow">
      <h1>Verifying your e-mail</h1>
      <${Spinner} label="Checking the link…" />
    </section>`;
  }
  if (state.status === "done") {
    return html`<section class="card narrow">
      <h1>E-mail verified</h1>
      <p role="status">${`${claims.email ? `${claims.email} is` : "Your e-mail address is"} verified. You can close this page.`}</p>
    </section>`;
  }
  return html`<section class="card narrow">
    <h1>The e-mail could not be verified</h1>
    <p class="form-error" role="alert">${state.error}</p>
    <p class="muted">Ask for a new verification e-mail if this link has expired.</p>
  </section>`;
}
